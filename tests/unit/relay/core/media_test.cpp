/*
 * Checks how codecs and medias are described, parsed and paired. Codecs are read from SDP payload
 * types and from short strings, and are compared, printed and written as JSON. Medias, each a
 * kind, a direction and an ordered list of codecs, are matched producer against consumer, cloned,
 * and built from query parameters. The tests are mostly tables, built with two small helpers that
 * leave unset fields at zero.
 */
#include <gtest/gtest.h>

#include "relay/core/codec.h"
#include "relay/core/media.h"
#include "relay/core/sdp.h"

namespace vidaro::core {
namespace {

// A zero rate or channel count means unset, which Match takes as no constraint when it stands in
// the wanted codec.
CodecPtr C(std::string name, uint32_t rate = 0, uint8_t ch = 0) {
  auto c = std::make_shared<Codec>();
  c->Name = std::move(name);
  c->ClockRate = rate;
  c->Channels = ch;
  return c;
}

// The order of `codecs` is kept, and the matching and printing tests depend on it.
MediaPtr M(std::string kind, std::string dir, std::vector<CodecPtr> codecs) {
  auto m = std::make_shared<Media>();
  m->Kind = std::move(kind);
  m->Direction = std::move(dir);
  m->Codecs = std::move(codecs);
  return m;
}

TEST(Codec, MatchTable) {
  struct Case {
    const char* name;
    // The roles are not interchangeable: `want` is the argument of Match and is the side that
    // holds the wildcards and unset fields here.
    CodecPtr have, want;
    bool match;
  };
  const Case cases[] = {
      {"any", C("H264", 90000), C("ANY"), true},
      {"all", C("PCMA", 8000), C("ALL"), true},
      {"unset_clock_and_channels", C("OPUS", 48000, 2), C("OPUS"), true},
      {"clock_differs", C("PCMA", 8000), C("PCMA", 16000), false},
      {"channels_differ", C("OPUS", 48000, 2), C("OPUS", 48000, 1), false},
      {"name_case_matters", C("H264"), C("h264"), false},
      {"name_differs", C("H264"), C("H265"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.have->Match(*c.want), c.match);
  }
}

TEST(Codec, StringAndKinds) {
  // H264 at 90000 prints without its clock, while PCMA shows its 8000; channels follow only when
  // set.
  EXPECT_EQ(C("H264", 90000)->String(), "H264");
  EXPECT_EQ(C("PCMA", 8000)->String(), "PCMA/8000");
  EXPECT_EQ(C("OPUS", 48000, 2)->String(), "OPUS/48000/2");
  // PrintName maps the internal name to another one for display, and a name without such a
  // mapping, like the bare number below, comes back unchanged.
  EXPECT_EQ(C("PCML")->PrintName(), "S16L");
  EXPECT_EQ(C("96")->PrintName(), "96");
  EXPECT_TRUE(C("MPEG4-GENERIC")->IsAudio());
  // An unknown name gives an empty kind, not an error.
  EXPECT_EQ(GetKind("FOO"), "");
}

TEST(Codec, JSON) {
  auto opus = C("OPUS", 48000, 2);
  // The dump is compared as text, so the key order counts too. Channels and sample rate appear for
  // audio; the video cases below leave the rate out even where the clock is set.
  EXPECT_EQ(opus->ToJSON().dump(),
            R"({"channels":2,"codec_name":"opus","codec_type":"audio","sample_rate":48000})");
  // Profile byte 100 (High), level 31: "Z2QAHw" decodes to 67 64 00 1f.
  auto h264 = C("H264", 90000);
  h264->FmtpLine = "packetization-mode=1;sprop-parameter-sets=Z2QAH6zZQFAFuhAAAAMAEAAAAwPA8YMZYA==,aOvjyyLA";
  EXPECT_EQ(h264->ToJSON().dump(),
            R"({"codec_name":"h264","codec_type":"video","level":31,"profile":"High"})");
  auto odd = C("H264");
  // Both profile and level are then left out, and the rest of the object is still written.
  odd->FmtpLine = "sprop-parameter-sets=Z0IA";  // too short for a profile
  EXPECT_EQ(odd->ToJSON().dump(), R"({"codec_name":"h264","codec_type":"video"})");
  // Known names are written in lower case, but an unknown one keeps its own spelling and has an
  // empty type.
  auto unknown = C("G726");
  EXPECT_EQ(unknown->ToJSON().dump(), R"({"codec_name":"G726","codec_type":""})");
}

// Puts the session lines in front so that a case needs to give only its media section. It uses
// EXPECT because ASSERT cannot be used in a function that returns a value; at(0) throws if nothing
// was parsed.
MediaDescription Describe(std::string sdp_media) {
  auto sd = ParseSDP("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + sdp_media);
  EXPECT_TRUE(sd.ok());
  EXPECT_EQ(sd->medias.size(), 1u);
  return sd->medias.at(0);
}

TEST(UnmarshalCodec, Table) {
  struct Case {
    const char* name;
    std::string media;
    const char* pt;
    std::string want_name;
    uint32_t rate;
    uint8_t channels;
    std::string fmtp;
  };
  // Without an rtpmap line the codec comes from elsewhere: types 0, 26 and 10 have fixed meanings,
  // and 97 with b=AS:1536 is taken as PCML/48000/2. Failing that, the payload number becomes the
  // name, with clock and channels at 0. A clock that is not a number also gives 0 but keeps the
  // name.
  const Case cases[] = {
      {"static_pcmu", "m=audio 0 RTP/AVP 0\r\n", "0", "PCMU", 8000, 0, ""},
      {"static_jpeg", "m=video 0 RTP/AVP 26\r\n", "26", "JPEG", 90000, 0, ""},
      {"bandwidth_1536", "m=audio 0 RTP/AVP 97\r\nb=AS:1536\r\n", "97", "PCML", 48000, 2, ""},
      {"bandwidth_other", "m=audio 0 RTP/AVP 97\r\nb=AS:100\r\n", "97", "97", 0, 0, ""},
      {"rtpmap_upper_and_trailing_blank",
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 h264/90000 \r\na=fmtp:96 packetization-mode=1\r\n",
       "96", "H264", 90000, 0, "packetization-mode=1"},
      {"pcm_is_pcml", "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 PCM/8000\r\n", "96", "PCML", 8000, 0,
       ""},
      {"stereo", "m=audio 0 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n", "111", "OPUS", 48000,
       2, ""},
      {"bad_clock", "m=audio 0 RTP/AVP 101\r\na=rtpmap:101 X/abc\r\n", "101", "X", 0, 0, ""},
      // "9" is a prefix of "96": the lines of 96 must not describe 9.
      {"prefix_payload_type",
       "m=audio 0 RTP/AVP 96 9\r\na=rtpmap:96 OPUS/48000/2\r\na=fmtp:96 stereo=1\r\n"
       "a=rtpmap:9 G722/8000\r\n",
       "9", "G722", 8000, 0, ""},
      {"prefix_without_own_line", "m=audio 0 RTP/AVP 100 10\r\na=rtpmap:100 OPUS/48000/2\r\n",
       "10", "L16", 44100, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto codec = UnmarshalCodec(Describe(c.media), c.pt);
    EXPECT_EQ(codec->Name, c.want_name);
    EXPECT_EQ(codec->ClockRate, c.rate);
    EXPECT_EQ(codec->Channels, c.channels);
    EXPECT_EQ(codec->FmtpLine, c.fmtp);
    // Holds for each row, including the one where nothing but the number is known.
    EXPECT_EQ(codec->PayloadType, std::stoi(c.pt));
  }
}

TEST(ParseCodecString, Table) {
  auto pcml = ParseCodecString("pcm_s16le/48000/2");
  ASSERT_TRUE(pcml);
  EXPECT_EQ(pcml->String(), "PCML/48000/2");
  auto aac = ParseCodecString("aac");
  ASSERT_TRUE(aac);
  EXPECT_EQ(aac->Name, "MPEG4-GENERIC");
  // The clock was not given and stays unset, so as a wanted codec this puts no limit on the rate.
  EXPECT_EQ(aac->ClockRate, 0u);
  EXPECT_EQ(ParseCodecString("ALAW/8000")->String(), "PCMA/8000");
  // An unknown name gives a null pointer, so callers must test the result before using it.
  EXPECT_FALSE(ParseCodecString("g726"));
}

TEST(MatchMedia, DirectionsAndWildcards) {
  struct Case {
    const char* name;
    MediaPtr producer, consumer;
    const char* want_producer;  // nullptr: no match
  };
  // Shared by several rows. H264 stands first, so it wins whenever the consumer would accept both,
  // even if the consumer lists JPEG first.
  auto video_in = M("video", "recvonly", {C("H264", 90000), C("JPEG", 90000)});
  // A pair needs the same kind and opposite directions: a recvonly producer goes with a sendonly
  // consumer, and a backchannel is the same the other way round.
  const Case cases[] = {
      {"any_takes_first", video_in, M("video", "sendonly", {C("ANY")}), "H264"},
      {"all_takes_first", video_in, M("video", "sendonly", {C("ALL")}), "H264"},
      {"named", video_in, M("video", "sendonly", {C("JPEG")}), "JPEG"},
      {"consumer_order_within_producer_order", video_in,
       M("video", "sendonly", {C("JPEG"), C("H264")}), "H264"},
      {"kind_differs", video_in, M("audio", "sendonly", {C("ANY")}), nullptr},
      {"both_recvonly", video_in, M("video", "recvonly", {C("ANY")}), nullptr},
      {"backchannel", M("audio", "sendonly", {C("PCMA", 8000)}),
       M("audio", "recvonly", {C("ANY")}), "PCMA"},
      {"backchannel_wrong_side", M("audio", "sendonly", {C("PCMA", 8000)}),
       M("audio", "sendonly", {C("ANY")}), nullptr},
      {"clock_mismatch", M("audio", "recvonly", {C("PCMA", 8000)}),
       M("audio", "sendonly", {C("PCMA", 16000)}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = MatchMedia(*c.producer, *c.consumer);
    if (c.want_producer == nullptr) {
      EXPECT_FALSE(pair.has_value());
    } else {
      ASSERT_TRUE(pair.has_value());
      // The producer's side of the pair names a real codec even when the consumer asked with a
      // wildcard.
      EXPECT_EQ(pair->producer->Name, c.want_producer);
    }
  }
  // ANY and ALL pair alike in the table above; MatchAll is what tells them apart.
  EXPECT_TRUE(M("video", "sendonly", {C("ALL")})->MatchAll());
  EXPECT_FALSE(M("video", "sendonly", {C("ANY")})->MatchAll());
}

TEST(Media, StringCloneEqual) {
  // The two H264 entries are equal, and String names them once.
  auto m = M("video", "recvonly", {C("H264", 90000), C("H264", 90000), C("PCMA", 8000)});
  EXPECT_EQ(m->String(), "video, recvonly, H264, PCMA/8000");
  auto copy = m->Clone();
  // Clone makes new codec records, so changing a codec of the copy leaves the original alone.
  EXPECT_NE(copy->Codecs[0], m->Codecs[0]);
  EXPECT_TRUE(copy->Equal(*m));
  // The ID takes part in Equal, so a difference there alone is enough.
  copy->ID = "trackID=1";
  EXPECT_FALSE(m->Equal(*copy));
}

TEST(ParseQuery, AliasesAndOrder) {
  // Each value becomes a media of its own and commas separate its codecs: "mjpeg,copy" gives JPEG
  // and ANY, and the empty value gives ANY alone. Audio comes out first although video is written
  // first, and the key "x" yields nothing.
  auto medias = ParseQuery({{"video", {"mjpeg,copy", ""}}, {"audio", {"aac,mp3"}}, {"x", {"1"}}});
  std::vector<std::string> got;
  for (const auto& m : medias) got.push_back(m->String());
  EXPECT_EQ(got, (std::vector<std::string>{"audio, sendonly, MPEG4-GENERIC, MPA",
                                           "video, sendonly, JPEG, ANY", "video, sendonly, ANY"}));
}

}  // namespace
}  // namespace vidaro::core
