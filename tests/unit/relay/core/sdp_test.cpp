#include <gtest/gtest.h>

#include "relay/core/media.h"
#include "relay/core/sdp.h"

namespace vidaro::core {
namespace {

constexpr const char* kCamera =
    "v=0\r\n"
    "o=- 1700000000 1 IN IP4 192.0.2.10\r\n"
    "s=Session streamed by camera\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "a=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "b=AS:5000\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=640028\r\n"
    "a=control:trackID=1\r\n"
    "a=recvonly\r\n"
    "m=audio 0 RTP/AVP 8\r\n"
    "a=control:trackID=2\r\n"
    "garbage line\r\n"
    "m=application\r\n"  // broken: its lines must not reach the session or the audio
    "a=control:broken\r\n";

TEST(SDP, ReadsCameraDescription) {
  auto sd = ParseSDP(kCamera);
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd->session_name, "Session streamed by camera");
  ASSERT_EQ(sd->medias.size(), 2u);
  auto video = UnmarshalMedia(sd->medias[0]);
  EXPECT_EQ(video->String(), "video, recvonly, H264");
  EXPECT_EQ(video->ID, "trackID=1");
  EXPECT_EQ(video->Codecs[0]->FmtpLine, "packetization-mode=1;profile-level-id=640028");
  auto audio = UnmarshalMedia(sd->medias[1]);
  EXPECT_EQ(audio->String(), "audio, , PCMA/8000");
  EXPECT_EQ(audio->ID, "trackID=2");
  EXPECT_EQ(sd->attributes.size(), 1u);
}

TEST(SDP, RefusesTextWithoutVersion) { EXPECT_FALSE(ParseSDP("hello\r\n").ok()); }

// What is written must read back the same: a bare CR inside a line is not taken as part of it.
TEST(SDP, WrittenTextReadsBackTheSame) {
  const char* kCases[] = {
      "v=\nc=N I \r =",  // found by fuzzing: the connection line was lost on the way back
      "v=0\r\ns=a\rb\r\na=x:y\rz\r\nc=IN IP4 1.2.3.4 \r\n",
  };
  for (const char* in : kCases) {
    SCOPED_TRACE(in);
    auto first = ParseSDP(in);
    ASSERT_TRUE(first.ok());
    const std::string text = WriteSDP(*first);
    for (size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1)) {
      EXPECT_EQ(text[at + 1], '\n') << "bare CR at " << at;
    }
    auto again = ParseSDP(text);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(WriteSDP(*again), text);
    EXPECT_EQ(again->connection.has_value(), first->connection.has_value());
  }
}

TEST(MarshalSDP, FirstCodecOfEachMediaAndL16Name) {
  auto pcml = std::make_shared<Codec>(Codec{"PCML", 48000, 2, "", 96});
  auto jpeg = std::make_shared<Codec>(Codec{"JPEG", 90000, 0, "", 26});
  auto opus = std::make_shared<Codec>(Codec{"OPUS", 48000, 2, "", 111});
  auto latm = std::make_shared<Codec>(Codec{"MP4A-LATM", 44100, 2, "", 97});
  Medias medias{std::make_shared<Media>(Media{"audio", "sendonly", {pcml, opus}, "trackID=0"}),
                std::make_shared<Media>(Media{"video", "", {}, ""}),
                // No media line can be written without a type.
                std::make_shared<Media>(Media{"", "recvonly", {latm}, "trackID=1"}),
                std::make_shared<Media>(Media{"video", "recvonly", {jpeg}, ""})};
  const std::string text = MarshalSDP("vidaro", medias);
  EXPECT_EQ(text,
            "v=0\r\n"
            "o=- 1 1 IN IP4 0.0.0.0\r\n"
            "s=vidaro\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "t=0 0\r\n"
            "m=audio 0 RTP/AVP 96\r\n"
            "a=rtpmap:96 L16/48000/2\r\n"
            "a=sendonly\r\n"
            "a=control:trackID=0\r\n"
            "m=video 0 RTP/AVP 26\r\n"
            "a=rtpmap:26 JPEG/90000\r\n"
            "a=recvonly\r\n");
  // And it reads back as what was written.
  auto sd = ParseSDP(text);
  ASSERT_TRUE(sd.ok());
  ASSERT_EQ(sd->medias.size(), 2u);
  EXPECT_EQ(UnmarshalMedia(sd->medias[0])->String(), "audio, sendonly, L16/48000/2");
}

}  // namespace
}  // namespace vidaro::core
