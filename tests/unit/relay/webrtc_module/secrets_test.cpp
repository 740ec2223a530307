// Secrets in WebRTC sources (a TURN server's credential, Milestone's password, the user
// information of a signalling URL) never leave a relay of this process in what it serves: not
// in the stream listing, not in the error of a source that fails, not in the event log.
// GCC 12 misreads the frame allocation of some coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "load/camera.h"
#include "relay/core/net.h"
#include "relay/modules/webrtc/webrtc.h"

namespace vidaro::webrtc {
namespace {

using namespace std::chrono_literals;

uint16_t SecretsRelayPort() {
  static const uint16_t port = load::ServeCamera([](core::Registry& registry) {
    Settings s;
    s.listen = "127.0.0.1:0";
    s.stun_host = "127.0.0.1";
    s.stun_port = 9;  // never asked: no peer connects here
    SetSettings(s);
    Init(registry);
  });
  return port;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

core::HttpAnswer Call(const std::string& method, const std::string& path_and_query) {
  core::HttpCall call;
  call.method = method;
  call.url = "http://127.0.0.1:" + std::to_string(SecretsRelayPort()) + path_and_query;
  call.timeout = 30s;
  auto r = core::FetchBlocking(std::move(call));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? *r : core::HttpAnswer{};
}

TEST(WebRTCSecrets, NotInListingsErrorsOrTheLog) {
  ASSERT_NE(SecretsRelayPort(), 0);
  const struct Case {
    const char* name;
    std::string source;
    std::string secret;
    std::string shown;  // what the listing holds in its place
  } kCases[] = {
      {"turn_credential",
       "webrtc:ws://127.0.0.1:9/ws#format=kinesis#ice_servers=[{\"urls\":[\"turn:127.0.0.1:3478\"],"
       "\"username\":\"u\",\"credential\":\"TurnCr3dential\"}]",
       "TurnCr3dential", R"(\"credential\":\"***\")"},
      {"milestone_password",
       "webrtc:http://127.0.0.1:9/#format=milestone#username=admin#password=Mi1estonePass",
       "Mi1estonePass", "#password=***"},
      {"url_password", "webrtc:ws://user:Ur1Password@127.0.0.1:9/ws", "Ur1Password",
       "ws://user:***@127.0.0.1"},
      {"url_password_unsupported", "webrtc:ftp://user:FtpPassw0rd@127.0.0.1:9/x", "FtpPassw0rd",
       "ftp://user:***@127.0.0.1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("secret_") + c.name;
    auto put = Call("PUT", "/api/streams?name=" + name + "&src=" + Escape(c.source));
    ASSERT_EQ(put.status, 200) << put.body;

    auto listed = Call("GET", "/api/streams");
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body.find(c.secret), std::string::npos) << listed.body;
    EXPECT_NE(listed.body.find(c.shown), std::string::npos) << listed.body;

    // Playing it dials the source, which fails: the error names the source, masked.
    auto played = Call("GET", "/api/streams?src=" + name + "&video");
    EXPECT_EQ(played.status, 500) << played.body;
    EXPECT_FALSE(played.body.empty());
    EXPECT_EQ(played.body.find(c.secret), std::string::npos) << played.body;
  }
  auto log = Call("GET", "/api/log");
  ASSERT_EQ(log.status, 200);
  for (const auto& c : kCases) EXPECT_EQ(log.body.find(c.secret), std::string::npos) << c.name;
}

}  // namespace
}  // namespace vidaro::webrtc
