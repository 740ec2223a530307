// Hundreds of WebRTC offers that never connect, on a relay of this process with a short ICE
// deadline: WHEP viewers, WHIP publishers and WebSocket publishers whose browser went before
// its first candidate (the signalling socket stays open). Every one is answered, and once the
// deadline has passed not one is left on its stream.
// GCC 12 misreads the frame allocation of some coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "load/camera.h"
#include "load/counts.h"
#include "load/webrtc_offers.h"
#include "relay/core/net.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/webrtc/webrtc.h"
#include "support/loopback_stun.h"

namespace vidaro {
namespace {

using namespace std::chrono_literals;

const int kOffers = std::getenv("LOAD_OFFERS") ? std::atoi(std::getenv("LOAD_OFFERS")) : 300;

uint16_t Relay() {
  auto* stun = new tiltara::testing::LoopbackStun();
  return load::ServeCamera([stun](core::Registry& registry) {
    webrtc::Settings s;
    s.listen = "127.0.0.1:0";
    s.stun_host = "127.0.0.1";
    s.stun_port = stun->port();
    s.filters = load::LoopbackFilters();
    s.ice_timeout = 3s;
    webrtc::SetSettings(s);
    webrtc::Init(registry);
    registry.HandleScheme("quiet264", [](const std::string&) {
      return Result<std::shared_ptr<core::Producer>>(std::make_shared<load::QuietH264>());
    });
  });
}

size_t Left(const char* play, const char* publish) {
  return streams::Get(play)->consumers().size() + streams::Get(publish)->producers().size();
}

TEST(WebRTCLoad, OffersThatNeverConnectAreAllFreed) {
  const uint16_t port = Relay();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(streams::New("play", {"quiet264:x"}));
  ASSERT_TRUE(streams::New("publish", {}));
  const std::string view = load::NoCandidates(load::MakeOffer("recvonly"));
  const std::string send = load::NoCandidates(load::MakeOffer("sendonly"));
  ASSERT_FALSE(view.empty() || send.empty());

  std::atomic<int> next{0}, answered{0};
  std::mutex mu;
  std::vector<std::unique_ptr<load::WsSignalling>> open;
  auto worker = [&] {
    for (int i; (i = next++) < kOffers;) {
      if (i % 3 == 2) {
        auto ws = std::make_unique<load::WsSignalling>(port, "/api/ws?dst=publish");
        if (ws->Offer(send).rfind("v=0", 0) == 0) ++answered;
        std::lock_guard lock(mu);
        open.push_back(std::move(ws));
        continue;
      }
      core::HttpCall call;
      call.method = "POST";
      call.url = "http://127.0.0.1:" + std::to_string(port) +
                 (i % 3 == 0 ? "/api/webrtc?src=play" : "/api/webrtc?dst=publish");
      call.header.Set("Content-Type", "application/sdp");
      call.body = i % 3 == 0 ? view : send;
      call.timeout = 60s;
      auto r = core::FetchBlocking(std::move(call));
      if (r.ok() && r->status == 201) ++answered;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kOffers);

  EXPECT_TRUE(load::WaitFor([&] { return Left("play", "publish") == 0; }, 90s))
      << Left("play", "publish") << " of " << kOffers << " connections are still attached";
  for (auto& ws : open) ws->Close();
}

}  // namespace
}  // namespace vidaro
