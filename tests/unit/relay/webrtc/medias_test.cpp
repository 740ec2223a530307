/*
 * Checks how SDP sections become the relay's media list and how SDP text is patched before it is
 * passed on. Parse wraps bare media sections in a session header and runs them through the SDP
 * parser and UnmarshalMedias, and Names reduces the result to codec names for comparison. The
 * other tests edit an answer or add candidate lines and then look at the text or parse it again.
 * The last one reads ICE server lists from JSON.
 */
#include "relay/pkg/webrtc/medias.h"

#include <gtest/gtest.h>

namespace vidaro::webrtc {
namespace {

std::string Sdp(const std::string& medias) {
  return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + medias;
}

core::Medias Parse(const std::string& medias) {
  auto sd = core::ParseSDP(Sdp(medias));
  EXPECT_TRUE(sd.ok());
  return UnmarshalMedias(sd->medias);
}

std::vector<std::string> Names(const core::Media& m) {
  std::vector<std::string> out;
  for (const auto& c : m.Codecs) out.push_back(c->String());
  return out;
}

TEST(Medias, FromTheRelaysSide) {
  auto ms = Parse(
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=mid:0\r\na=recvonly\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\na=mid:2\r\na=sendrecv\r\n"
      "a=rtpmap:96 H264/90000\r\na=rtpmap:97 rtx/90000\r\na=rtpmap:98 red/90000\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:3\r\na=rtpmap:96 H264/90000\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 8\r\na=mid:4\r\na=inactive\r\n");
  // Five sections give four medias: the data channel and mid 3, which has no direction line, give
  // none, and the sendrecv section gives two.
  ASSERT_EQ(ms.size(), 4u);
  // Video first; the sendrecv one twice, the receiving half with every codec.
  EXPECT_EQ(ms[0]->ID, "2");
  EXPECT_EQ(ms[0]->Direction, "recvonly");
  EXPECT_EQ(Names(*ms[0]), (std::vector<std::string>{"H264", "RTX", "RED"}));
  EXPECT_EQ(ms[1]->ID, "2");
  EXPECT_EQ(ms[1]->Direction, "sendonly");
  // The sending half leaves out RTX and RED.
  EXPECT_EQ(Names(*ms[1]), (std::vector<std::string>{"H264"}));
  EXPECT_NE(ms[0]->Codecs[0], ms[1]->Codecs[0]);  // copies, not shared
  EXPECT_EQ(ms[2]->Kind, "audio");
  // Directions are turned round: the peer's recvonly means that the relay sends.
  EXPECT_EQ(ms[2]->Direction, "sendonly");
  EXPECT_EQ(ms[3]->Direction, "inactive");
}

TEST(Medias, WithResamplingAddsPcmVariantsOnce) {
  auto ms = Parse(
      "m=audio 9 RTP/AVP 8 0\r\na=mid:0\r\na=recvonly\r\n"
      "m=audio 9 RTP/AVP 8\r\na=mid:1\r\na=sendonly\r\n");
  WithResampling(ms);
  // The second call must find the variants already there and add nothing, or the list below would
  // grow past six.
  WithResampling(ms);
  EXPECT_EQ(Names(*ms[0]),
            (std::vector<std::string>{"PCMA/8000", "PCMU/8000", "PCMA", "PCMU", "L16", "PCML"}));
  // The added variants carry no clock rate, which leaves the rate open; the two codecs from the
  // SDP keep their 8000.
  for (size_t i = 2; i < ms[0]->Codecs.size(); ++i) EXPECT_EQ(ms[0]->Codecs[i]->ClockRate, 0u);
  // The relay receives on the second: nothing to resample.
  EXPECT_EQ(ms[1]->Codecs.size(), 1u);
}

TEST(Medias, FakeFormatsInAnswer) {
  const std::string offer =
      Sdp("m=video 9 RTP/AVP 96\r\na=mid:0\r\na=rtpmap:96 H264/90000\r\n"
          "m=audio 9 RTP/AVP 8 0\r\na=mid:1\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
          "a=rtcp-fb:8 nack\r\na=extmap:1 urn:x\r\na=sendrecv\r\n");
  const std::string recvonly =
      Sdp("m=video 9 RTP/AVP 96\r\na=mid:0\r\na=rtpmap:96 H264/90000\r\n"
          "m=audio 9 RTP/AVP 0\r\na=mid:1\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\n");
  auto fixed = core::ParseSDP(FakeFormatsInAnswer(offer, recvonly));
  ASSERT_TRUE(fixed.ok());
  const auto& a = fixed->medias[1];
  // The answer took only format 0, yet the result lists both of the offer's formats.
  EXPECT_EQ(a.formats, (std::vector<std::string>{"8", "0"}));
  std::vector<std::string> keys;
  for (const auto& x : a.attributes) keys.push_back(x.key);
  // The codec lines follow the offer, as rtcp-fb and extmap appear only there; the answer's own
  // rtpmap is dropped, and its recvonly stands in place of the offer's sendrecv.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"rtpmap", "rtpmap", "rtcp-fb", "extmap", "mid", "recvonly"}));
  // Anything else: as it came.
  for (const std::string& answer :
       {Sdp("m=audio 9 RTP/AVP 0\r\na=sendrecv\r\n"), std::string("not sdp")}) {
    // A sendrecv answer and text that does not parse both come back byte for byte, as does a good
    // answer when the offer is unreadable.
    EXPECT_EQ(FakeFormatsInAnswer(offer, answer), answer);
  }
  EXPECT_EQ(FakeFormatsInAnswer("garbage", recvonly), recvonly);
}

TEST(Medias, AppendCandidateLinesToFirstMediaOnly) {
  auto out = AppendCandidateLines(
      Sdp("m=video 9 RTP/AVP 96\r\na=mid:0\r\nm=audio 9 RTP/AVP 8\r\na=mid:1\r\n"),
      {"candidate:1 1 udp 5 10.0.0.1 5000 typ host", "candidate:2 1 tcp 4 10.0.0.1 9 typ host"});
  ASSERT_TRUE(out.ok());
  // The search runs on to "m=audio", so it also proves that the lines close the first section, in
  // the order given and with "a=" added.
  EXPECT_NE(out->find("a=mid:0\r\na=candidate:1 1 udp 5 10.0.0.1 5000 typ host\r\n"
                      "a=candidate:2 1 tcp 4 10.0.0.1 9 typ host\r\nm=audio"),
            std::string::npos)
      << *out;
  // With no media section there is nowhere to put the lines, which is an error.
  EXPECT_FALSE(AppendCandidateLines(Sdp(""), {"candidate:1"}).ok());
  // A refused first section carries none: the first section taken does.
  out = AppendCandidateLines(
      Sdp("m=video 0 RTP/AVP 96\r\na=mid:0\r\nm=audio 9 RTP/AVP 8\r\na=mid:1\r\n"),
      {"candidate:1 1 udp 5 10.0.0.1 5000 typ host"});
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->find("a=mid:1\r\na=candidate:1 1 udp 5 10.0.0.1 5000 typ host\r\n"),
            std::string::npos)
      << *out;
  EXPECT_EQ(out->find("a=mid:0\r\na=candidate"), std::string::npos) << *out;
}

TEST(Medias, UnmarshalICEServers) {
  auto s = UnmarshalICEServers(
      R"([{"urls":"stun:127.0.0.1:3478"},{"urls":["turn:a","turn:b"],"username":"u",)"
      R"("credential":"p"},{"urls":5},{"urls":["x",1]}])");
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->size(), 4u);
  EXPECT_EQ((*s)[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_EQ((*s)[1].urls, (std::vector<std::string>{"turn:a", "turn:b"}));
  EXPECT_EQ((*s)[1].username, "u");
  EXPECT_EQ((*s)[1].credential, "p");
  // A wrong type in urls costs the entry its urls but not its place, and one bad element empties
  // the whole array.
  EXPECT_TRUE((*s)[2].urls.empty());
  EXPECT_TRUE((*s)[3].urls.empty());
  // A wrong outer shape, an element that is not an object or a username that is not a string fails
  // the whole list.
  for (const char* bad : {"", "{", "{}", "[1]", R"([{"username":5}])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UnmarshalICEServers(bad).ok());
  }
  EXPECT_TRUE(UnmarshalICEServers("[]")->empty());
}

}  // namespace
}  // namespace vidaro::webrtc
