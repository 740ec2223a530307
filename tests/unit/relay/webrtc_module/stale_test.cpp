// Peers that never finish, against a relay of this process with a short ICE deadline: offers
// without candidates or ICE credentials, signalling that goes after the answer, WHIP sessions
// that never connect, answers that fail. Each must leave its stream (no consumer or producer
// left in api/streams) once the deadline has passed, and a connected peer must stay.
// GCC 12 misreads the frame allocation of some coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "load/camera.h"
#include "load/counts.h"
#include "load/webrtc_offers.h"
#include "relay/core/net.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/webrtc/internal.h"
#include "relay/modules/webrtc/webrtc.h"
#include "relay/pkg/webrtc/api.h"
#include "relay/pkg/webrtc/conn.h"
#include "support/loopback_stun.h"

namespace vidaro::webrtc {
namespace {

using namespace std::chrono_literals;

using load::MakeOffer;
using load::NoCandidates;

constexpr auto kIceTimeout = 6s;

Settings RelaySettings(std::chrono::milliseconds ice_timeout) {
  static auto* stun = new tiltara::testing::LoopbackStun();
  Settings s;
  s.listen = "127.0.0.1:0";
  s.stun_host = "127.0.0.1";
  s.stun_port = stun->port();
  s.filters = load::LoopbackFilters();
  s.ice_timeout = ice_timeout;
  return s;
}

uint16_t StaleRelayPort() {
  static const uint16_t port = load::ServeCamera([](core::Registry& registry) {
    SetSettings(RelaySettings(kIceTimeout));
    Init(registry);
    registry.HandleScheme("quiet264", [](const std::string&) {
      return Result<std::shared_ptr<core::Producer>>(std::make_shared<load::QuietH264>());
    });
  });
  return port;
}

std::string NoCredentials(const std::string& sdp) {
  return load::WithoutLines(sdp, {"a=ice-ufrag", "a=ice-pwd"});
}
// Over the largest description the stack reads (128 KiB): taken by SetOffer, refused by the
// answer. Within the largest WebSocket message (256 KiB), which a longer one would pass.
std::string TooLarge(const std::string& sdp) {
  return sdp + "a=x-filler:" + std::string(192 * 1024, 'x') + "\r\n";
}
std::string AsIs(const std::string& sdp) { return sdp; }

core::HttpAnswer Post(const std::string& path, const std::string& body) {
  core::HttpCall call;
  call.method = "POST";
  call.url = "http://127.0.0.1:" + std::to_string(StaleRelayPort()) + path;
  call.header.Set("Content-Type", "application/sdp");
  call.body = body;
  call.timeout = 30s;
  auto r = core::FetchBlocking(std::move(call));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? *r : core::HttpAnswer{};
}

struct WsClient : load::WsSignalling {
  explicit WsClient(const std::string& path) : WsSignalling(StaleRelayPort(), path) {}
};

// WebRTC connections still on the stream, as api/streams lists them.
size_t Attached(const std::string& name) {
  core::HttpCall call;
  call.url = "http://127.0.0.1:" + std::to_string(StaleRelayPort()) + "/api/streams?src=" + name;
  call.timeout = 30s;
  auto r = core::FetchBlocking(std::move(call));
  if (!r.ok() || r->status != 200) {
    ADD_FAILURE() << "api/streams: " << (r.ok() ? r->body : r.error().text());
    return 0;
  }
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  size_t n = 0;
  for (const char* key : {"producers", "consumers"}) {
    for (const auto& c : j.value(key, nlohmann::json::array())) {
      if (c.dump().find("\"webrtc") != std::string::npos) ++n;  // its format name
    }
  }
  return n;
}

enum class Via { kWs, kWsThenClose, kHttp };

TEST(StaleWebRTC, UnfinishedPeersLeaveTheirStream) {
  ASSERT_NE(StaleRelayPort(), 0);
  const struct Case {
    const char* name;
    Via via;
    bool publish;  // dst (a producer) instead of src (a consumer)
    std::function<std::string(const std::string&)> edit;
    std::string failure;  // empty: an answer is expected
  } kCases[] = {
      {"ws offer without candidates", Via::kWs, false, NoCandidates, ""},
      {"ws publisher without candidates", Via::kWs, true, NoCandidates, ""},
      {"ws offer without ice-ufrag and ice-pwd", Via::kWs, false, NoCredentials,
       "sdp: no ICE credentials"},
      {"ws offer whose socket closes after the answer", Via::kWsThenClose, false, NoCandidates,
       ""},
      {"ws answer that fails", Via::kWs, false, TooLarge, "sdp: description too large"},
      {"http offer without candidates", Via::kHttp, false, NoCandidates, ""},
      {"whip session whose peer is gone", Via::kHttp, true, AsIs, ""},
      {"whip session without candidates", Via::kHttp, true, NoCandidates, ""},
      {"http answer that fails", Via::kHttp, false, TooLarge, "sdp: description too large"},
  };
  std::vector<std::string> names;
  std::vector<std::unique_ptr<WsClient>> open;  // signalling that stays, as a browser tab's
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "stale" + std::to_string(i);
    names.push_back(name);
    ASSERT_TRUE(streams::New(name, c.publish ? std::vector<std::string>{}
                                             : std::vector<std::string>{"quiet264:x"}));
    const std::string offer = c.edit(MakeOffer(c.publish ? "sendonly" : "recvonly"));
    const std::string query = (c.publish ? "?dst=" : "?src=") + name;
    std::string reply;
    bool failed = false;
    if (c.via == Via::kHttp) {
      auto r = Post("/api/webrtc" + query, offer);
      reply = r.body;
      failed = r.status != 201;
      if (!c.failure.empty()) {
        EXPECT_EQ(r.status, 500u);
      }
    } else {
      auto ws = std::make_unique<WsClient>("/api/ws" + query);
      reply = ws->Offer(offer);
      failed = reply.rfind("error: ", 0) == 0;
      if (c.via == Via::kWsThenClose) {
        ws->Close();
      } else {
        open.push_back(std::move(ws));
      }
    }
    if (c.failure.empty()) {
      ASSERT_FALSE(failed) << reply;
      EXPECT_NE(reply.find("v=0"), std::string::npos) << reply;
      if (c.via != Via::kWsThenClose) {
        EXPECT_EQ(Attached(name), 1u);  // on the stream until its deadline
      }
    } else {
      ASSERT_TRUE(failed) << reply;
      EXPECT_NE(reply.find(c.failure), std::string::npos) << reply;
    }
  }
  const bool all_gone = load::WaitFor(
      [&] {
        for (const auto& n : names) {
          if (Attached(n) != 0) return false;
        }
        return true;
      },
      std::chrono::duration_cast<std::chrono::seconds>(kIceTimeout) + 30s);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(Attached(names[i]), 0u) << kCases[i].name;
  }
  EXPECT_TRUE(all_gone);
  for (auto& ws : open) ws->Close();
}

TEST(StaleWebRTC, ClosedSignallingTakesOnlyItsUnconnectedPeers) {
  ASSERT_NE(StaleRelayPort(), 0);
  // The deadline is far away here: only the closed socket can take the connection off.
  SetSettings(RelaySettings(10min));
  struct Restore {
    ~Restore() { SetSettings(RelaySettings(kIceTimeout)); }
  } restore;
  const std::string name = "ws_closed";
  ASSERT_TRUE(streams::New(name, {"quiet264:x"}));
  WsClient ws("/api/ws?src=" + name);

  // First a peer that connects, then one that never does, on the same socket.
  std::shared_ptr<Conn> peer;
  const std::string offer = MakeOffer("recvonly", &peer);
  const std::string answer = ws.Offer(offer);
  ASSERT_EQ(answer.rfind("error: ", 0), std::string::npos) << answer;
  ASSERT_TRUE(peer->SetAnswer(answer).ok());
  auto relay_side_connected = [&] {
    auto s = streams::Get(name);
    for (const auto& c : s ? s->consumers() : std::vector<std::shared_ptr<core::Consumer>>{}) {
      auto conn = std::dynamic_pointer_cast<Conn>(c);
      if (conn && conn->pc()->ConnectionState() == rtc::PeerConnectionState::kConnected) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(load::WaitFor(relay_side_connected, 20s));
  const std::string second = ws.Offer(NoCandidates(MakeOffer("recvonly")));
  ASSERT_EQ(second.rfind("error: ", 0), std::string::npos) << second;
  ASSERT_EQ(Attached(name), 2u);

  ws.Close();
  // Both close callbacks run in turn, so once the second has gone the first had its chance.
  EXPECT_TRUE(load::WaitFor([&] { return Attached(name) == 1; }, 20s));
  EXPECT_TRUE(relay_side_connected());
  (void)peer->Close();
  EXPECT_TRUE(load::WaitFor([&] { return Attached(name) == 0; }, 20s));
}

TEST(EarlyCandidates, HeldUpToWhatTheAgentTakesAndNoLongerThanALine) {
  std::vector<std::string> held;
  const std::string line = "candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host";
  int taken = 0;
  for (int i = 0; i < 500; ++i) taken += HoldEarlyCandidate(held, line + std::to_string(i));
  EXPECT_EQ(taken, 64);
  ASSERT_EQ(held.size(), 64u);
  EXPECT_EQ(held.front(), line + "0");  // the first ones, in arrival order
  EXPECT_EQ(held.back(), line + "63");

  const struct {
    size_t size;
    bool kept;
  } kSizes[] = {{1024, true}, {1025, false}, {1 << 20, false}};
  for (const auto& c : kSizes) {
    SCOPED_TRACE(c.size);
    std::vector<std::string> one;
    EXPECT_EQ(HoldEarlyCandidate(one, std::string(c.size, 'c')), c.kept);
    EXPECT_EQ(one.size(), c.kept ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vidaro::webrtc
