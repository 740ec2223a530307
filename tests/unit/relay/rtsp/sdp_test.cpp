#include "relay/pkg/rtsp/sdp.h"

#include <gtest/gtest.h>

namespace vidaro::rtsp {
namespace {

constexpr const char* kCamera =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=Media Presentation\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "a=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==\r\n"
    "a=control:trackID=1\r\n"
    "m=audio 0 RTP/AVP 8\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=control:trackID=2\r\n"
    "a=sendonly\r\n";

std::string Summary(const core::Medias& medias) {
  std::string s;
  for (const auto& m : medias) {
    if (!s.empty()) s += " | ";
    s += m->String() + " id=" + m->ID;
  }
  return s;
}

TEST(Sdp, WellFormedIsNotRepaired) {
  EXPECT_FALSE(CheckSDP(kCamera));
  auto m = UnmarshalSDP(kCamera);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(Summary(*m),
            "video, recvonly, H264 id=trackID=1 | audio, sendonly, PCMA/8000 id=trackID=2");
}

TEST(Sdp, Faults) {
  struct Case {
    const char* name;
    std::string in;
    bool ended_early;
  };
  const Case kCases[] = {
      {"two_session_names", "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=a\ns=b\nt=0 0\n", false},
      {"garbage_first", "hello\nv=0\no=- 1 1 IN IP4 0.0.0.0\ns=a\nt=0 0\n", false},
      {"data_media", "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=a\nt=0 0\nm=data 0 RTP/AVP 96\n", false},
      {"no_final_line_feed", "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=a\nt=0 0", true},
      {"attribute_before_time", "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=a\na=x\nt=0 0\n", false},
      {"no_time", "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=a\nm=video 0 RTP/AVP 96\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto f = CheckSDP(c.in);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ended_early, c.ended_early);
  }
}

TEST(Sdp, Repairs) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // Summary, or "error:" + text
  };
  const Case kCases[] = {
      {"two_session_names",
       "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=a\r\ns=b\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
       "c=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\n",
       "video, recvonly, H264 id="},
      {"garbage_header", "garbage\r\nm=audio 0 RTP/AVP 0\r\na=control:t0\r\n",
       "audio, recvonly, PCMU/8000 id=t0"},
      {"data_media", "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=a\nt=0 0\nm=data 0 RTP/AVP 96\nm=video 0 RTP/AVP 26",
       "application, recvonly, 96 id= | video, recvonly, JPEG id="},
      {"nothing_usable", "garbage", "error:sdp: no version line"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = UnmarshalSDP(c.in);
    EXPECT_EQ(m ? Summary(*m) : "error:" + m.error().text(), c.want);
  }
  EXPECT_EQ(RepairSDP("x=1\ns=a\nm=video 0 RTP/AVP 96\nc=IN IP4 0.0.0.0\na=b", true),
            "v=0\no=- 0 0 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=video 0 RTP/AVP 96\na=b\n");
}

TEST(Sdp, CodecFixes) {
  const std::string sdp =
      "v=0\r\no=CV-RTSPHandler 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=sendonly\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 \r\n"
      "a=fmtp:96 packetization-mode=1\r\n"
      "m=video 0 RTP/AVP 97\r\na=rtpmap:97 H265/90000\r\na=fmtp:97 sprop-vps=AA;sprop-sps=BB\r\n"
      "m=audio 0 RTP/AVP 111\r\na=rtpmap:111 opus/16000\r\n";
  auto m = UnmarshalSDP(sdp);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->size(), 4u);
  for (const auto& media : *m) EXPECT_EQ(media->Direction, "recvonly");  // origin quirk
  EXPECT_EQ((*m)[0]->Codecs[0]->FmtpLine, "packetization-mode=1");  // borrowed
  EXPECT_EQ((*m)[2]->Codecs[0]->FmtpLine, "");                      // incomplete H.265 set
  EXPECT_EQ((*m)[3]->Codecs[0]->ClockRate, 48000u);
  EXPECT_EQ((*m)[3]->Codecs[0]->Channels, 2);
}

// One media line of 100,000 formats and 160,000 attribute lines, 1,000,060 bytes in all.
std::string HeavySdp() {
  std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 0 RTP/AVP";
  for (int i = 0; i < 100000; i++) s += " 96";
  s += "\r\n";
  for (int i = 0; i < 159999; i++) s += "a=x\n";
  s += "a=";
  s += std::string(1000060 - s.size() - 1, 'y');
  s += "\n";
  return s;
}

std::string Medias(int n, int formats, int attributes) {
  std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (int m = 0; m < n; m++) {
    s += "m=video 0 RTP/AVP";
    for (int f = 0; f < formats; f++) s += " " + std::to_string(f);
    s += "\r\n";
    for (int a = 0; a < attributes; a++) s += "a=rtpmap:" + std::to_string(a % 128) + " H264/90000\r\n";
  }
  return s;
}

// Descriptions that cost a quadratic reading seconds to minutes: refused past the bounds,
// read in one pass within them.
TEST(Sdp, BoundedAndLinear) {
  std::string session_names = "garbage\n";
  for (int i = 0; i < 250000; i++) session_names += "s=x\n";
  session_names += "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n";
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // "medias:<n>" or "error:" + text
  };
  const Case kCases[] = {
      {"formats", HeavySdp(), "error:sdp: media 1 has 100000 formats, at most 128"},
      {"attributes", Medias(1, 1, 1025), "error:sdp: media 1 has 1025 attributes, at most 1024"},
      {"medias", Medias(65, 1, 1), "error:sdp: 65 medias, at most 64"},
      {"at_the_bounds", Medias(64, 128, 1024), "medias:64"},
      {"repaired_session_names", session_names, "medias:1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = UnmarshalSDP(c.in);
    EXPECT_EQ(m ? "medias:" + std::to_string(m->size()) : "error:" + m.error().text(), c.want);
  }
  EXPECT_EQ(HeavySdp().size(), 1000060u);
}

}  // namespace
}  // namespace vidaro::rtsp
