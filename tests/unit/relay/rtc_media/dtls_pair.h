#ifndef TILTARA_TESTS_UNIT_RELAY_RTC_MEDIA_DTLS_PAIR_H_
#define TILTARA_TESTS_UNIT_RELAY_RTC_MEDIA_DTLS_PAIR_H_

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/pkg/rtc/dtls/dtls.h"

namespace vidaro::rtc::testing {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// One of our DTLS endpoints with what it received, for a pair joined in memory.
struct Peer {
  std::unique_ptr<DtlsTransport> dtls;
  std::deque<Bytes> inbox;  // datagrams on their way to this peer
  bool connected = false;
  std::optional<SrtpKeys> keys;
  std::vector<Bytes> data;
  DtlsState ended = DtlsState::kNew;
  std::string error;
  int sent = 0;
  // Decides whether the n-th datagram this peer sends is lost (n from 0).
  std::function<bool(int n)> drop;
  std::function<void(Bytes& d)> mangle;                   // changes a datagram on its way
  std::function<void(std::span<const uint8_t>)> on_data;  // replaces collecting into data
};

struct PairOptions {
  DtlsConfig client;
  DtlsConfig server;
  // Fingerprints each side expects; empty: the other's real one.
  std::string client_expects;
  std::string server_expects;
};

// Two endpoints of ours joined by in-memory queues; every wait is bounded.
class DtlsPair {
 public:
  explicit DtlsPair(PairOptions o = {}) {
    auto ca = Certificate::Generate();
    auto sa = Certificate::Generate();
    EXPECT_TRUE(ca.ok() && sa.ok());
    o.client.role = DtlsRole::kClient;
    o.server.role = DtlsRole::kServer;
    o.client.certificate = *ca;
    o.server.certificate = *sa;
    o.client.remote_fingerprint =
        o.client_expects.empty() ? (*sa)->fingerprint() : o.client_expects;
    o.server.remote_fingerprint =
        o.server_expects.empty() ? (*ca)->fingerprint() : o.server_expects;
    client.dtls = Make(o.client, client, server);
    server.dtls = Make(o.server, server, client);
  }

  void Start() {
    const auto now = Clock::now();
    server.dtls->Start(now);
    client.dtls->Start(now);
  }

  // Delivers datagrams and runs timers until `done` holds or `bound` passes.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto end = Clock::now() + bound;
    while (!done()) {
      if (Clock::now() > end) return false;
      if (Deliver()) continue;
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      for (Peer* p : {&client, &server}) {
        auto t = p->dtls->NextTimeout(now);
        if (t && (!next || *t < *next)) next = t;
        if (t && *t <= now) p->dtls->HandleTimeout(now);
      }
      if (idle) idle();
      auto wake = now + std::chrono::milliseconds(2);
      if (next && *next < wake) wake = *next;
      std::this_thread::sleep_until(wake);
    }
    return true;
  }

  bool Connect() {
    Start();
    return RunUntil([&] { return client.connected && server.connected; });
  }

  Peer client;
  Peer server;
  std::function<void()> idle;  // runs on every pass without traffic

 private:
  bool Deliver() {
    bool any = false;
    for (Peer* p : {&client, &server}) {
      while (!p->inbox.empty()) {
        Bytes d = std::move(p->inbox.front());
        p->inbox.pop_front();
        p->dtls->Feed(d, Clock::now());
        any = true;
      }
    }
    return any;
  }

  static std::unique_ptr<DtlsTransport> Make(DtlsConfig cfg, Peer& self, Peer& other) {
    DtlsTransport::Callbacks cb;
    cb.send = [&self, &other](std::span<const uint8_t> d) {
      const int n = self.sent++;
      if (self.drop && self.drop(n)) return;
      Bytes copy(d.begin(), d.end());
      if (self.mangle) self.mangle(copy);
      other.inbox.push_back(std::move(copy));
    };
    cb.on_connected = [&self](const std::optional<SrtpKeys>& k) {
      self.connected = true;
      self.keys = k;
    };
    cb.on_data = [&self](std::span<const uint8_t> d) {
      if (self.on_data) return self.on_data(d);
      self.data.emplace_back(d.begin(), d.end());
    };
    cb.on_state = [&self](DtlsState s, const tiltara::Error* e) {
      self.ended = s;
      if (e != nullptr) self.error = e->text();
    };
    auto t = DtlsTransport::Create(std::move(cfg), std::move(cb));
    EXPECT_TRUE(t.ok()) << t.error().text();
    return t.ok() ? std::move(*t) : nullptr;
  }
};

}  // namespace vidaro::rtc::testing

#endif  // TILTARA_TESTS_UNIT_RELAY_RTC_MEDIA_DTLS_PAIR_H_
