// Probing a stream's back-channel through api/streams with the "microphone" key, from curl, on
// a relay of this process whose stream feeds its audio to a real process.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "load/camera.h"
#include "relay/modules/exec/exec.h"
#include "relay/pkg/shell/command.h"

namespace vidaro::exec {
namespace {

using namespace std::chrono_literals;

uint16_t RelayPort() {
  static const uint16_t port = load::ServeCamera([](core::Registry& registry) { Init(registry); });
  return port;
}

struct Answer {
  int status = 0;
  std::string body;
};

// What curl gets from the relay.
Answer Curl(const std::string& method, const std::string& path_and_query) {
  auto out =
      shell::Command::Output({"curl", "-sS", "-X", method, "-w", "\n%{http_code}",
                              "http://127.0.0.1:" + std::to_string(RelayPort()) + path_and_query},
                             30s);
  if (!out.ok()) {
    ADD_FAILURE() << "curl: " << out.error().text();
    return {};
  }
  const size_t nl = out->rfind('\n');
  return {std::stoi(out->substr(nl + 1)), out->substr(0, nl)};
}

// A microphone that takes any codec (the key alone, "copy", or an empty part of a list) is
// given the back-channel's own: the probe lists that track and the back-channel takes it.
TEST(MicrophoneProbe, AnyCodecTakesTheBackchannels) {
  ASSERT_NE(RelayPort(), 0);
  struct Case {
    const char* name;
    const char* options;  // of the back-channel source
    const char* microphone;
    const char* codec;  // of the probe's track
  };
  const Case kCases[] = {
      {"bare", "", "microphone", "pcm_s16le"},
      {"copy", "", "microphone=copy", "pcm_s16le"},
      {"empty_part", "%23audio=pcmu/8000", "microphone=,pcma", "pcm_mulaw"},
      {"named", "", "microphone=pcma", "pcm_alaw"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("mic_") + c.name;
    auto put =
        Curl("PUT", "/api/streams?name=" + name + "&src=exec:cat%23backchannel=1" + c.options);
    ASSERT_EQ(put.status, 200) << put.body;
    auto got = Curl("GET", "/api/streams?src=" + name + "&" + c.microphone);
    ASSERT_EQ(got.status, 200) << got.body;
    auto j = nlohmann::json::parse(got.body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << got.body;
    const auto& probe = j["consumers"].at(0);
    EXPECT_EQ(probe["format_name"], "probe");
    ASSERT_EQ(probe["receivers"].size(), 1u) << got.body;
    EXPECT_EQ(probe["receivers"][0]["codec"]["codec_name"], c.codec);
    ASSERT_EQ(j["producers"].at(0)["senders"].size(), 1u) << got.body;
    EXPECT_EQ(j["producers"][0]["senders"][0]["codec"]["codec_name"], c.codec);
  }
}

}  // namespace
}  // namespace vidaro::exec
