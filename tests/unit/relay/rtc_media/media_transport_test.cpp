/*
 * Runs two MediaTransport objects against each other over in-memory queues and checks that RTP,
 * RTCP and data channel messages share one datagram path. MediaPair gives each end the other's
 * fingerprint, and RunUntil moves datagrams and fires timers until a condition holds, while
 * callbacks record the results in the End structs. The single test depends on its order: sending
 * before the handshake, then media and messages, then altered and repeated packets, and last the
 * close.
 */
#include "relay/pkg/rtc/media/media_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <thread>

namespace vidaro::rtc {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct End {
  std::unique_ptr<MediaTransport> t;
  std::deque<Bytes> inbox;
  std::vector<Bytes> wire_out;  // every datagram sent, as sent
  bool connected = false;
  bool srtp = false;
  std::vector<Bytes> rtp, rtcp;
  std::vector<DataChannelInfo> channels;
  std::vector<Bytes> messages;
  // Stays empty until on_failed reports something, so the test reads it as a flag too.
  std::string failed;
};

// Two media transports of ours joined by one in-memory datagram path each way.
class MediaPair {
 public:
  MediaPair() {
    auto ca = Certificate::Generate();
    auto cb = Certificate::Generate();
    // The callbacks keep references to a and b, so a MediaPair has to stay where it was built.
    Make(a, b, DtlsRole::kClient, *ca, (*cb)->fingerprint());
    Make(b, a, DtlsRole::kServer, *cb, (*ca)->fingerprint());
  }
  bool RunUntil(const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (Clock::now() > end) return false;
      bool any = false;
      for (End* e : {&a, &b}) {
        while (!e->inbox.empty()) {
          Bytes d = std::move(e->inbox.front());
          e->inbox.pop_front();
          e->t->Feed(d, Clock::now());
          any = true;
        }
      }
      // Timers run just on passes without traffic, so a waiting answer is taken in before a
      // timeout can trigger a resend.
      if (any) continue;
      const auto now = Clock::now();
      for (End* e : {&a, &b}) {
        if (auto t = e->t->NextTimeout(now); t && *t <= now) e->t->HandleTimeout(now);
      }
      // A static call that names no association, so one call per pass serves both ends.
      SctpAssociation::HandleTimers(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  End a, b;

 private:
  static void Make(End& self, End& other, DtlsRole role, std::shared_ptr<const Certificate> cert,
                   std::string remote) {
    MediaTransport::Config cfg;
    cfg.dtls.role = role;
    cfg.dtls.certificate = std::move(cert);
    cfg.dtls.remote_fingerprint = std::move(remote);
    MediaTransport::Callbacks cb;
    cb.send = [&self, &other](std::span<const uint8_t> d) {
      self.wire_out.emplace_back(d.begin(), d.end());
      other.inbox.emplace_back(d.begin(), d.end());
    };
    cb.on_connected = [&self](bool srtp) {
      self.connected = true;
      self.srtp = srtp;
    };
    cb.on_failed = [&self](const tiltara::Error& e) { self.failed = e.text(); };
    cb.on_rtp = [&self](std::span<const uint8_t> p) { self.rtp.emplace_back(p.begin(), p.end()); };
    cb.on_rtcp = [&self](std::span<const uint8_t> p) {
      self.rtcp.emplace_back(p.begin(), p.end());
    };
    cb.data.on_channel = [&self](const DataChannelInfo& i) { self.channels.push_back(i); };
    cb.data.on_message = [&self](uint16_t, std::span<const uint8_t> d, bool) {
      self.messages.emplace_back(d.begin(), d.end());
    };
    // Reads self.t when it runs, not when it is set up: Make fills that in after Create returns.
    cb.data.on_pending = [&self] { self.t->sctp()->Flush(); };
    auto t = MediaTransport::Create(std::move(cfg), std::move(cb));
    ASSERT_TRUE(t.ok()) << t.error().text();
    self.t = std::move(*t);
  }
};

TEST(MediaTransport, MediaAndDataChannelsShareOnePath) {
  MediaPair pair;
  const Bytes rtp = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 'v', 'i', 'd', 'e', 'o'};
  const Bytes rtcp = {0x81, 206, 0, 2, 0, 0, 0, 2, 0, 0, 0, 9};  // PLI
  EXPECT_FALSE(pair.a.t->SendRtp(rtp).ok());                     // no keys before the handshake
  // Opened before either end has started; the channel reaches b once the path is up, where the
  // wait for pair.b.channels below looks for it.
  auto ch = pair.a.t->sctp()->OpenChannel("events", {});
  ASSERT_TRUE(ch.ok());
  const auto now = Clock::now();
  pair.b.t->Start(now);
  pair.a.t->Start(now);
  ASSERT_TRUE(pair.RunUntil([&] { return pair.a.connected && pair.b.connected; }));
  EXPECT_TRUE(pair.a.srtp && pair.b.srtp);
  ASSERT_TRUE(pair.a.t->SendRtp(rtp).ok());
  ASSERT_TRUE(pair.b.t->SendRtcp(rtcp).ok());
  ASSERT_TRUE(pair.RunUntil(
      [&] { return !pair.b.rtp.empty() && !pair.a.rtcp.empty() && !pair.b.channels.empty(); }));
  EXPECT_EQ(pair.b.rtp, std::vector<Bytes>{rtp});
  EXPECT_EQ(pair.a.rtcp, std::vector<Bytes>{rtcp});
  EXPECT_EQ(pair.b.channels[0].label, "events");
  ASSERT_TRUE(pair.b.t->sctp()->SendMessage(*ch, Bytes{'o', 'k'}, false).ok());
  ASSERT_TRUE(pair.RunUntil([&] { return !pair.a.messages.empty(); }));
  EXPECT_EQ(pair.a.messages, std::vector<Bytes>{Bytes({'o', 'k'})});
  // A message many SCTP packets long.
  ASSERT_TRUE(pair.a.t->sctp()->SendMessage(*ch, Bytes(50000, 1), true).ok());
  ASSERT_TRUE(pair.RunUntil([&] { return pair.b.messages.size() == 1; }));
  size_t largest = 0;
  for (const End* e : {&pair.a, &pair.b}) {
    for (const auto& d : e->wire_out) largest = std::max(largest, d.size());
  }
  EXPECT_LE(largest, 1200u);  // every datagram fits the MTU the layers keep to

  // What came over the wire was sealed; replays, forgeries and stray datagrams go nowhere.
  Bytes next = rtp;
  next[3] = 2;  // the next sequence number
  ASSERT_TRUE(pair.a.t->SendRtp(next).ok());
  // SendRtp has also queued this datagram for b, but nothing drains the queue until the last
  // RunUntil, so b sees just what is fed by hand here.
  const Bytes last = pair.a.wire_out.back();
  EXPECT_NE(Bytes(last.begin() + 12, last.begin() + 17), Bytes(rtp.begin() + 12, rtp.end()));
  Bytes forged = last;
  // Byte 13 lies in the encrypted payload behind the 12-byte header, so the packet no longer
  // matches its authentication tag.
  forged[13] ^= 0x40;
  const uint64_t refused = pair.b.t->refused();
  // The altered copy goes first: its refusal must not mark the sequence number as seen, or the
  // genuine packet after it would be dropped as a replay.
  pair.b.t->Feed(forged, Clock::now());
  pair.b.t->Feed(last, Clock::now());
  pair.b.t->Feed(last, Clock::now());
  pair.b.t->Feed(Bytes{0x00, 0x01, 0x00, 0x00}, Clock::now());
  pair.b.t->Feed(Bytes(20, 0xFF), Clock::now());
  ASSERT_EQ(pair.b.rtp.size(), 2u);
  EXPECT_EQ(pair.b.rtp[1], next);
  // The altered copy and the second feed of last count as refused; the two stray datagrams do not.
  EXPECT_EQ(pair.b.t->refused(), refused + 2);
  EXPECT_TRUE(pair.a.failed.empty());
  EXPECT_TRUE(pair.b.failed.empty());

  pair.a.t->Close();
  ASSERT_TRUE(pair.RunUntil([&] { return !pair.b.failed.empty(); }));
  // An orderly close by the peer also arrives through on_failed, with this text.
  EXPECT_EQ(pair.b.failed, "dtls: closed by the peer");
}

}  // namespace
}  // namespace vidaro::rtc
