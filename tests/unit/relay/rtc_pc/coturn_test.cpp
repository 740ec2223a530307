// A peer connection that gathers nothing of its own reaches ours through relay candidates of
// Debian's coturn on loopback, with the TURN server named in its configuration.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "relay/core/net.h"
#include "relay/pkg/rtc/pc/peer_connection.h"
#include "relay/pkg/rtc/stun_client.h"
#include "support/coturn.h"

namespace vidaro::rtc {
namespace {

using namespace std::chrono_literals;

// Takes the promise by value as a shared_ptr, so the coroutine frame keeps it alive until the
// result is set, however the caller's own copy fares.
boost::asio::awaitable<void> BindInto(std::shared_ptr<std::promise<bool>> out, uint16_t port) {
  out->set_value((co_await StunBinding("127.0.0.1", port, std::chrono::milliseconds(300))).ok());
}

// Whether a STUN server answers on the port.
bool Answers(uint16_t port) {
  // The probe runs on the shared io_context while this thread blocks in get(), so it must be
  // called from a thread that context does not depend on.
  auto out = std::make_shared<std::promise<bool>>();
  auto f = out->get_future();
  boost::asio::co_spawn(core::IoContext(), BindInto(out, port), boost::asio::detached);
  return f.get();
}

class PeerConnectionCoturn : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failed = coturn_.Start(Answers);  // ready once it answers
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_EQ(failed, "");
    port_ = coturn_.port();
  }
  tiltara::testing::CoturnProcess coturn_;
  uint16_t port_ = 0;
};

// What one connection's callbacks report. They write through Note and the test thread waits
// through Wait, both under mu.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false, gathered = false, relayed = false;
  std::string message;
  template <class F>
  bool Wait(F f) {
    // The predicate runs with mu held, so it may read the fields but must not call Note or Wait on
    // the same object. False means 20 seconds passed without it coming true.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, f);
  }
  void Note(auto f) {
    // The change is made under the lock and then announced, so a waiter cannot check the old value
    // and miss the wake-up.
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }
};

// An empty network list leaves the connection without host candidates, which is how the test
// forces the relay path. The media engine is empty as well, since only a data channel is used.
std::shared_ptr<Api> MakeApi(std::vector<std::string> networks) {
  SettingEngine s;
  s.SetSkipHelloVerify(true);
  s.SetIncludeLoopbackCandidate(true);
  s.SetIpFilter({"127.0.0.1"});
  s.SetNetworkTypes(networks);
  return Api::Create({}, std::move(s));
}

// Each callback holds its own reference to the record, so a late event still finds it after the
// test's local is gone.
std::shared_ptr<Seen> Watch(PeerConnection& pc) {
  auto seen = std::make_shared<Seen>();
  pc.OnConnectionStateChange([seen](PeerConnectionState s) {
    if (s == PeerConnectionState::kConnected) seen->Note([&] { seen->connected = true; });
  });
  pc.OnGatheringComplete([seen] { seen->Note([&] { seen->gathered = true; }); });
  pc.OnSelectedCandidatePairChange([seen](const CandidatePair& p) {
    // Assigned rather than accumulated: if the selected pair changes, the latest one counts.
    seen->Note([&] { seen->relayed = p.local.type == CandidateType::kRelay; });
  });
  return seen;
}

TEST_F(PeerConnectionCoturn, RelayCandidatesOnly) {
  Configuration turn;
  turn.ice_servers = {
      {{"turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"}, "tiltara", "s3cret"}};
  auto a = *MakeApi({})->NewPeerConnection(turn);  // no host candidates at all
  auto b = *MakeApi({"udp4"})->NewPeerConnection({});
  auto sa = Watch(*a);
  auto sb = Watch(*b);
  auto ch = a->CreateDataChannel("relayed");
  ASSERT_TRUE(ch.ok());
  (*ch)->OnOpen([w = std::weak_ptr<DataChannel>(*ch)] {
    // The channel stores this handler, so a strong pointer to the channel inside it would form a
    // cycle. The weak one is locked only to send.
    if (auto c = w.lock()) (void)c->SendText("through coturn");
  });
  // Set before any description is exchanged, so the channel and its first message cannot arrive
  // unheard.
  b->OnDataChannel([sb](std::shared_ptr<DataChannel> c) {
    c->OnMessage([sb](std::span<const uint8_t> d, bool) {
      sb->Note([&] { sb->message.assign(d.begin(), d.end()); });
    });
  });
  auto offer = a->CreateOffer();
  ASSERT_TRUE(offer.ok() && a->SetLocalDescription(*offer).ok());
  // No candidates are passed separately here, so the description may be read only once gathering
  // has put the relay candidates into it.
  ASSERT_TRUE(sa->Wait([&] { return sa->gathered; }));
  const std::string offered = a->LocalDescription()->sdp;
  EXPECT_NE(offered.find(" typ relay raddr "), std::string::npos) << offered;
  EXPECT_EQ(offered.find(" typ host"), std::string::npos);
  ASSERT_TRUE(b->SetRemoteDescription({SdpType::kOffer, offered}).ok());
  auto answer = b->CreateAnswer();
  ASSERT_TRUE(answer.ok() && b->SetLocalDescription(*answer).ok());
  ASSERT_TRUE(sb->Wait([&] { return sb->gathered; }));
  ASSERT_TRUE(a->SetRemoteDescription(*b->LocalDescription()).ok());
  ASSERT_TRUE(sa->Wait([&] { return sa->connected; }));
  ASSERT_TRUE(sb->Wait([&] { return sb->connected; }));
  EXPECT_TRUE(sa->relayed);
  EXPECT_TRUE(sb->Wait([&] { return sb->message == "through coturn"; }));
  (void)a->Close();
  (void)b->Close();
}

}  // namespace
}  // namespace vidaro::rtc
