// Reading remote descriptions and writing our offers and answers: a Chromium-like offer with
// extmap, rtcp-fb, msid, ssrc groups, a data channel section and candidates; what is refused.
#include "relay/pkg/rtc/pc/description.h"

#include <gtest/gtest.h>

#include <future>

#include "relay/pkg/rtc/pc/peer_connection.h"

namespace vidaro::rtc {
namespace {

// Shaped as Chromium writes its offers (lines cut to what matters).
const char kChromiumOffer[] =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS stream1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2113937151 127.0.0.1 50000 typ host generation 0 network-cost 999\r\n"
    "a=candidate:2 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0\r\n"
    "a=ice-ufrag:AbCd\r\n"
    "a=ice-pwd:0123456789abcdefghijklmn\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "9E:2F:6C:8A:41:0D:57:31:AF:6D:4E:0C:9B:7A:2C:8E:11:35:5F:02:CB:DD:87:7C:0E:63:A8:91:54:3B:6E:"
    "AD\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=sendonly\r\n"
    "a=msid:stream1 audio1\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=fmtp:63 111/111\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:13 CN/8000\r\n"
    "a=rtpmap:110 telephone-event/48000\r\n"
    "a=rtpmap:126 telephone-event/8000\r\n"
    "a=ssrc:1001 cname:Zx\r\n"
    "a=ssrc:1001 msid:stream1 audio1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 106 107\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:AbCd\r\n"
    "a=ice-pwd:0123456789abcdefghijklmn\r\n"
    "a=fingerprint:sha-256 "
    "9E:2F:6C:8A:41:0D:57:31:AF:6D:4E:0C:9B:7A:2C:8E:11:35:5F:02:CB:DD:87:7C:0E:63:A8:91:54:3B:6E:"
    "AD\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:3/sendonly http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=sendonly\r\n"
    "a=msid:stream1 video1\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 goog-remb\r\n"
    "a=rtcp-fb:102 transport-cc\r\n"
    "a=rtcp-fb:102 ccm fir\r\n"
    "a=rtcp-fb:102 nack\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:103 rtx/90000\r\n"
    "a=fmtp:103 apt=102\r\n"
    "a=rtpmap:106 H264/90000\r\n"
    "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:107 H264/90000\r\n"
    "a=fmtp:107 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
    "a=ssrc-group:FID 2001 2002\r\n"
    "a=ssrc:2001 cname:Zx\r\n"
    "a=ssrc:2001 msid:stream1 video1\r\n"
    "a=ssrc:2002 cname:Zx\r\n"
    "a=ssrc:2002 msid:stream1 video1\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:AbCd\r\n"
    "a=ice-pwd:0123456789abcdefghijklmn\r\n"
    "a=fingerprint:sha-256 "
    "9E:2F:6C:8A:41:0D:57:31:AF:6D:4E:0C:9B:7A:2C:8E:11:35:5F:02:CB:DD:87:7C:0E:63:A8:91:54:3B:6E:"
    "AD\r\n"
    "a=setup:actpass\r\n"
    "a=mid:2\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// The order is kept from here into the registered codecs. The offer above lists five entries for
// payload type 102; transport-cc is the one missing here, so an answer has four to share.
const std::vector<RtcpFeedback> kVideoFeedback = {
    {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
// Ends just before the profile value, so a caller appends six hex digits, as in kH264Fmtp +
// "42e01f".
const std::string kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";

// An API with a fixed codec set whose numbers mostly differ from the Chromium offer's: opus is 101
// here and 111 there. That lets the tests tell whose payload type ends up in an answer. EXPECT is
// used because gtest's ASSERT macros need a function that returns void.
std::shared_ptr<Api> RelayApi() {
  MediaEngine m;
  EXPECT_TRUE(m.RegisterCodec({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 101, {}},
                              MediaKind::kAudio)
                  .ok());
  EXPECT_TRUE(m.RegisterCodec({"audio/PCMU", 8000, 0, "", 0, {}}, MediaKind::kAudio).ok());
  EXPECT_TRUE(m.RegisterCodec({"audio/PCMA", 8000, 0, "", 8, {}}, MediaKind::kAudio).ok());
  // Three H.264 profiles share one packetization mode and differ only in profile-level-id. With
  // H.265 on 100 they make up the video formats 96 97 98 100 that our own offers list.
  for (auto [profile, pt] : {std::pair{"42001f", 96}, {"42e01f", 97}, {"640032", 98}}) {
    EXPECT_TRUE(m.RegisterCodec({"video/H264", 90000, 0, kH264Fmtp + profile,
                                 static_cast<uint8_t>(pt), kVideoFeedback},
                                MediaKind::kVideo)
                    .ok());
  }
  EXPECT_TRUE(
      m.RegisterCodec({"video/H265", 90000, 0, "", 100, kVideoFeedback}, MediaKind::kVideo).ok());
  SettingEngine s;
  s.SetIncludeLoopbackCandidate(true);
  s.SetIpFilter({"127.0.0.1"});
  return Api::Create(std::move(m), std::move(s));
}

// The lines of one section (by index) of a written description.
std::vector<std::string> Section(const std::string& sdp, size_t index) {
  std::vector<std::string> out;
  size_t at = 0;
  // Starts below zero so that the session lines before the first m= belong to no section; index 0
  // is the first m= section. An index past the last section gives an empty result, so reading
  // element 0 of it needs a section that exists.
  int current = -1;
  while (at < sdp.size()) {
    size_t nl = sdp.find("\r\n", at);
    std::string line = sdp.substr(at, nl - at);
    // A last line without CRLF leaves nl at npos: substr then stops at the end of the text, and
    // moving to sdp.size() ends the loop.
    at = nl == std::string::npos ? sdp.size() : nl + 2;
    if (line.starts_with("m=")) ++current;
    if (current == static_cast<int>(index)) out.push_back(line);
  }
  return out;
}

// Compares whole lines, so "a=mid:1" is not satisfied by "a=mid:10", and a missing or extra
// parameter counts as a different line.
bool HasLine(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

TEST(Description, ReadsAChromiumOffer) {
  auto d = ReadDescription(kChromiumOffer);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->bundle, (std::vector<std::string>{"0", "1", "2"}));
  // The offer repeats its ICE and DTLS attributes in each section, while the reader gives them
  // once for the whole description.
  EXPECT_EQ(d->ice_ufrag, "AbCd");
  EXPECT_EQ(d->setup, "actpass");
  EXPECT_TRUE(d->fingerprint.starts_with("sha-256 9E:2F"));
  // Both come from the audio section, the only one with candidate lines. The TCP one is kept too:
  // reading does not filter by transport.
  ASSERT_EQ(d->candidates.size(), 2u);
  EXPECT_TRUE(d->candidates[0].starts_with("candidate:1 1 udp 2113937151 127.0.0.1 50000"));
  ASSERT_EQ(d->medias.size(), 3u);

  const MediaSection& audio = d->medias[0];
  EXPECT_EQ(audio.direction, Direction::kSendOnly);
  ASSERT_FALSE(audio.codecs.empty());
  // The m= line's order, static payload types in their place.
  EXPECT_EQ(audio.codecs[0].mime_type, "audio/opus");
  EXPECT_EQ(audio.codecs[0].channels, 2);
  EXPECT_EQ(audio.codecs[0].fmtp, "minptime=10;useinbandfec=1");
  // The m= line begins 111 63 9 0, so index 3 is payload type 0, PCMU.
  EXPECT_EQ(audio.codecs[3].payload_type, 0);
  // Source 1001 has two a=ssrc lines, cname and msid, and is still listed once.
  EXPECT_EQ(audio.ssrcs, std::vector<uint32_t>{1001});
  EXPECT_EQ(audio.extmaps.size(), 2u);

  const MediaSection& video = d->medias[1];
  EXPECT_EQ(video.mid, "1");
  EXPECT_EQ(video.ssrcs, std::vector<uint32_t>{2001});  // the FID repair source left out
  EXPECT_EQ(video.msid_stream, "stream1");
  EXPECT_EQ(video.msid_track, "video1");
  // The offer writes this one as "3/sendonly": the direction suffix is taken off and the bare id 3
  // remains.
  EXPECT_EQ(video.extmaps[1],
            (Extmap{3, "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"}));
  // The formats are 96 97 102 103 106 107. The rtx entries stay in at this stage, as leaving them
  // out is a matter for negotiation. Index 2 is therefore 102, which has five rtcp-fb lines.
  ASSERT_EQ(video.codecs.size(), 6u);
  EXPECT_EQ(video.codecs[2].rtcp_feedback.size(), 5u);

  EXPECT_EQ(d->medias[2].kind, "application");
  // Both numbers come from the section's own attributes, sctp-port and max-message-size, not from
  // the 9 in its m= line.
  EXPECT_EQ(d->medias[2].sctp_port, 5000);
  EXPECT_EQ(d->medias[2].max_message_size, 262144u);
}

TEST(Description, RefusedCleanly) {
  const std::string offer = kChromiumOffer;
  // Builds the offer without any line that starts with the key. The attribute goes from every
  // section at once, so no other section can still supply it.
  auto without = [&](const std::string& key) {
    std::string out;
    size_t at = 0;
    while (at < offer.size()) {
      // Counts on every line of the offer ending in CRLF, the last one included; the two
      // characters stay with the line so that kept lines join up unchanged.
      size_t nl = offer.find("\r\n", at) + 2;
      std::string line = offer.substr(at, nl - at);
      if (!line.starts_with(key)) out += line;
      at = nl;
    }
    return out;
  };
  // Replaces every occurrence, not just the first, so an edit such as the setup value reaches all
  // three sections.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = offer;
    // The search resumes after the inserted text. The bundle-only edit below needs that, since its
    // replacement contains the very "a=mid:0" line that was searched for; starting again at the
    // same place would never end.
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
      s.replace(at, from.size(), to);
    return s;
  };
  // The session part holds the ufrag, password and fingerprint, so this text is not short of the
  // attributes that the cases below take away one by one.
  std::string many =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-ufrag:a\r\na=ice-pwd:b\r\n"
      "a=fingerprint:sha-256 00\r\n";
  for (int i = 0; i < 65; ++i) many += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  // Each case spoils one thing in an otherwise readable offer, or is not a description at all, and
  // the name goes into the trace because the check itself is the same for all.
  struct Case {
    const char* name;
    std::string sdp;
  } cases[] = {
      {"empty", ""},
      {"garbage", std::string(5000, '\x01')},
      {"huge", offer + std::string(kMaxSdpSize, 'a')},
      {"no_version", without("v=")},
      {"no_media", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"},
      {"no_ufrag", without("a=ice-ufrag")},
      {"no_pwd", without("a=ice-pwd")},
      {"no_fingerprint", without("a=fingerprint")},
      {"sha1_only", replace("a=fingerprint:sha-256", "a=fingerprint:sha-1")},
      {"no_rtcp_mux", without("a=rtcp-mux")},
      {"every_port_zero", replace(" 9 UDP", " 0 UDP")},
      {"bad_setup", replace("a=setup:actpass", "a=setup:holdconn")},
      {"long_mid", replace("a=mid:1", "a=mid:" + std::string(33, 'm'))},
      {"mid_used_twice", replace("a=mid:1", "a=mid:0")},
      {"long_ufrag", replace("a=ice-ufrag:AbCd", "a=ice-ufrag:" + std::string(300, 'u'))},
      {"too_many_medias", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReadDescription(c.sdp).ok());
  }
  // One rejected section among live ones is taken: the bundle carries on with the rest.
  auto one = ReadDescription(replace("m=audio 9", "m=audio 0"));
  // Compare with every_port_zero above, where the same edit made to all three m= lines leaves
  // nothing to connect and the whole description is refused.
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->medias[0].rejected);
  // Port 0 with bundle-only (as webrtcbin writes with max-bundle) is a live section.
  auto bundled = ReadDescription(replace("a=mid:0\r\n", "a=mid:0\r\na=bundle-only\r\n")
                                     .replace(offer.find("m=audio 9"), 9, "m=audio 0"));
  // The offset was found in the unedited offer and still fits, because the added line comes after
  // the m=audio line and shifts nothing before it. The section differs from the rejected one above
  // only by its bundle-only line.
  ASSERT_TRUE(bundled.ok());
  EXPECT_FALSE(bundled->medias[0].rejected);
}

// Every answered section has a mid that is a token, named once and in the bundle.
TEST(Description, AnswersWithMidsOfTheirOwn) {
  // ICE and DTLS attributes sit at session level here, so the sections can stay short. There is no
  // group line either; the case that wants one adds it right after this text.
  const std::string head =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=ice-ufrag:AbCd\r\n"
      "a=ice-pwd:0123456789abcdefghijklmn\r\na=setup:actpass\r\n"
      "a=fingerprint:sha-256 9E:2F:6C:8A:41:0D:57:31:AF:6D:4E:0C:9B:7A:2C:8E:11:35:5F:02:CB:"
      "DD:87:7C:0E:63:A8:91:54:3B:6E:AD\r\n";
  // The mid line goes last and may be empty. Any kind other than "audio" gives a data channel
  // section.
  auto section = [](const std::string& kind, const std::string& mid_line) {
    std::string s = kind == "audio" ? "m=audio 9 UDP/TLS/RTP/SAVPF 8\r\nc=IN IP4 0.0.0.0\r\n"
                                      "a=rtcp-mux\r\na=rtpmap:8 PCMA/8000\r\n"
                                    : "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                      "c=IN IP4 0.0.0.0\r\na=sctp-port:5000\r\n";
    return s + mid_line;
  };
  struct Case {
    const char* name;
    std::string offer;
    std::vector<std::string> mids;  // the answer's, in order; none when refused
  };
  // In named_around_a_taken_one the audio section has no mid and comes first, but "0" is already
  // used by the data section after it. The audio section must therefore become "1" while the data
  // section keeps "0". Names are thus handed out with a view of the whole offer, not section by
  // section as they are read. In two_without nothing is taken, and the sections become "0" and
  // "1".
  const Case cases[] = {
      {"data_without_mid", head + section("data", ""), {"0"}},
      {"kept", head + "a=group:BUNDLE data\r\n" + section("data", "a=mid:data\r\n"), {"data"}},
      {"named_around_a_taken_one",
       head + section("audio", "") + section("data", "a=mid:0\r\n"), {"1", "0"}},
      {"two_without", head + section("audio", "") + section("data", ""), {"0", "1"}},
      {"blank_in_mid", head + section("data", "a=mid:a b\r\n"), {}},
      {"bare_mid", head + section("data", "a=mid\r\n"), {}},
      {"tab_in_mid", head + section("audio", "a=mid:x\ty\r\n"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, so that neither signalling state nor names carry over from
    // the one before.
    auto pc = RelayApi()->NewPeerConnection({});
    ASSERT_TRUE(pc.ok());
    auto set = (*pc)->SetRemoteDescription({SdpType::kOffer, c.offer});
    // Refused cases must fail for the mid itself. Checking the error text keeps a refusal for some
    // other reason from passing as this one.
    if (c.mids.empty()) {
      ASSERT_FALSE(set.ok());
      EXPECT_NE(set.error().text().find("is not a token"), std::string::npos)
          << set.error().text();
      ASSERT_TRUE((*pc)->Close().ok());
      continue;
    }
    ASSERT_TRUE(set.ok()) << set.error().text();
    auto answer = (*pc)->CreateAnswer();
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    // Rebuilds the group line in section order: the mids {"1", "0"} give "a=group:BUNDLE 1 0". The
    // CRLF added in the search makes an extra mid at the end fail the check.
    std::string group = "a=group:BUNDLE";
    for (size_t i = 0; i < c.mids.size(); i++) {
      EXPECT_TRUE(HasLine(Section(answer->sdp, i), "a=mid:" + c.mids[i])) << answer->sdp;
      group += " " + c.mids[i];
    }
    EXPECT_NE(answer->sdp.find(group + "\r\n"), std::string::npos) << answer->sdp;
    auto back = ReadDescription(answer->sdp);  // and it reads back
    ASSERT_TRUE(back.ok()) << back.error().text();
    ASSERT_TRUE((*pc)->Close().ok());
  }
}

TEST(Description, NegotiatedCodecsTakeOurSpelling) {
  // Our entry names no feedback and the other side's names nack, so the common set is empty. The
  // two also differ in case and payload type, so each check below can tell whose value was taken.
  const std::vector<CodecParameters> ours = {{"audio/opus", 48000, 2, "minptime=10", 101, {}}};
  auto got = NegotiateCodecs(ours, {{"audio/OPUS", 48000, 2, "", 96, {{"nack", ""}}}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mime_type, "audio/opus");
  EXPECT_EQ(got[0].payload_type, 96);         // theirs
  EXPECT_EQ(got[0].fmtp, "minptime=10");      // ours when they give none
  EXPECT_TRUE(got[0].rtcp_feedback.empty());  // only what both sides know
}

TEST(Description, AnswersAChromiumOfferWithTheRelayCodecs) {
  auto pc = RelayApi()->NewPeerConnection({});
  // The order is fixed: the answer is built from the remote offer, so that has to be set first.
  ASSERT_TRUE(pc.ok());
  ASSERT_TRUE((*pc)->SetRemoteDescription({SdpType::kOffer, kChromiumOffer}).ok());
  auto answer = (*pc)->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  const std::string& sdp = answer->sdp;
  EXPECT_NE(sdp.find("a=group:BUNDLE 0 1 2\r\n"), std::string::npos) << sdp;

  auto audio = Section(sdp, 0);
  // Offered were 111 63 9 0 8 13 110 126. Only opus, PCMU and PCMA are registered on our side,
  // which leaves 111 0 8, in the offerer's order and with its number for opus rather than our 101.
  EXPECT_EQ(audio[0], "m=audio 9 UDP/TLS/RTP/SAVPF 111 0 8");
  // The offered sendonly turns into recvonly, and actpass, which leaves the DTLS role to the
  // answerer, turns into active.
  for (const char* want :
       {"a=mid:0", "a=recvonly", "a=rtcp-mux", "a=setup:active", "a=rtpmap:111 opus/48000/2",
        "a=fmtp:111 minptime=10;useinbandfec=1", "a=rtpmap:0 PCMU/8000"}) {
    EXPECT_TRUE(HasLine(audio, want)) << want;
  }
  EXPECT_FALSE(HasLine(audio, "a=rtcp-fb:111 transport-cc"));  // feedback we do not give

  auto video = Section(sdp, 1);
  // Their payload types; VP8, RTX and the mode-0 and Main profile H.264 are not ours.
  EXPECT_EQ(video[0], "m=video 9 UDP/TLS/RTP/SAVPF 102");
  // Our matching codec is registered as 97, but all its attribute lines must use 102, the number
  // the offerer knows it by.
  for (const char* want :
       {"a=mid:1", "a=recvonly", "a=rtcp-fb:102 nack pli", "a=rtcp-fb:102 ccm fir",
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"}) {
    EXPECT_TRUE(HasLine(video, want)) << want;
  }
  for (const auto& l : video) EXPECT_FALSE(l.starts_with("a=ssrc:")) << l;  // nothing sent

  auto app = Section(sdp, 2);
  EXPECT_EQ(app[0], "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  EXPECT_TRUE(HasLine(app, "a=sctp-port:5000"));
  // The fingerprint must stand in every section, the data channel's included, not just in the
  // first.
  for (const auto& lines : {audio, video, app}) {
    bool fp = false;
    for (const auto& l : lines) fp = fp || l.starts_with("a=fingerprint:sha-256 ");
    EXPECT_TRUE(fp);
  }
  // What we write, we read.
  auto back = ReadDescription(sdp);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // The answer lists a single video codec, so index 0 is the 102 written above.
  EXPECT_EQ(back->medias[1].codecs[0].payload_type, 102);
  EXPECT_EQ(back->setup, "active");
}

TEST(Description, AnswersOnlyWhatTheOfferedSectionsHold) {
  std::string offer = kChromiumOffer;
  // An rtpmap for a payload type that the m= line leaves out is not on offer.
  const std::string audio_line = "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126";
  // Only the m= line is cut down; the rtpmap and fmtp lines for 111, 63 and the rest stay in the
  // text as leftovers that must be ignored.
  offer.replace(offer.find(audio_line), audio_line.size(), "m=audio 9 UDP/TLS/RTP/SAVPF 8");
  auto read = ReadDescription(offer);
  ASSERT_TRUE(read.ok()) << read.error().text();
  ASSERT_EQ(read->medias[0].codecs.size(), 1u);
  EXPECT_EQ(read->medias[0].codecs[0].mime_type, "audio/PCMA");

  auto pc = RelayApi()->NewPeerConnection({});
  ASSERT_TRUE(pc.ok());
  // A transceiver of ours already holds the audio section's mid, but for video: the answer's
  // section stays audio (and is refused) rather than turn into video.
  auto video = (*pc)->AddTransceiverFromKind(MediaKind::kVideo, {Direction::kRecvOnly});
  ASSERT_TRUE(video.ok());
  // The mid is set by hand before the offer arrives, so that the offered audio section "0" meets a
  // transceiver of the wrong kind.
  ASSERT_TRUE((*video)->SetMid("0").ok());
  ASSERT_TRUE((*pc)->SetRemoteDescription({SdpType::kOffer, offer}).ok());
  auto answer = (*pc)->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  // Refusing is done with port 0. The section keeps its place, its kind and the offered format,
  // because an answer must have the same sections in the same order as the offer.
  EXPECT_EQ(Section(answer->sdp, 0)[0], "m=audio 0 UDP/TLS/RTP/SAVPF 8");
  // The refusal stays within the first section: the offered video is still answered, although our
  // own video transceiver holds the audio section's mid.
  EXPECT_EQ(Section(answer->sdp, 1)[0], "m=video 9 UDP/TLS/RTP/SAVPF 102");
  ASSERT_TRUE((*pc)->Close().ok());

  // Without that transceiver the audio section is answered with the one format offered.
  auto plain = RelayApi()->NewPeerConnection({});
  // The same offer again on an untouched connection, which shows that the refusal above came from
  // the transceiver and not from the shortened m= line.
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE((*plain)->SetRemoteDescription({SdpType::kOffer, offer}).ok());
  auto answered = (*plain)->CreateAnswer();
  ASSERT_TRUE(answered.ok()) << answered.error().text();
  auto audio = Section(answered->sdp, 0);
  EXPECT_EQ(audio[0], "m=audio 9 UDP/TLS/RTP/SAVPF 8");
  EXPECT_FALSE(HasLine(audio, "a=rtpmap:111 opus/48000/2"));
  ASSERT_TRUE((*plain)->Close().ok());
}

TEST(Description, OffersTransceiversAndDataChannels) {
  auto made = RelayApi()->NewPeerConnection({});
  ASSERT_TRUE(made.ok());
  // A reference into the result held by made, which keeps the connection alive for the whole test.
  auto& pc = **made;
  // The track's codec has payload type 0, a number that H.264 is not registered under. The offer
  // below uses the registered numbers, so this field has no say in it.
  auto track = std::make_shared<StaticRtpTrack>(
      CodecParameters{"video/H264", 90000, 0, kH264Fmtp + "42e01f", 0, {}}, "vidaro-video",
      "vidaro", MediaKind::kVideo);
  // Sections follow the order of creation: video becomes 0, audio 1, the stopped video 2, and the
  // data channel 3.
  auto video = pc.AddTransceiverFromTrack(track, {Direction::kSendOnly});
  auto audio = pc.AddTransceiverFromKind(MediaKind::kAudio, {Direction::kRecvOnly});
  auto stopped = pc.AddTransceiverFromKind(MediaKind::kVideo, {Direction::kRecvOnly});
  ASSERT_TRUE(video.ok() && audio.ok() && stopped.ok());
  // The preference narrows the audio section to PCMA. Its payload type is given as 0, yet the
  // offer writes 8, the number PCMA is registered under.
  ASSERT_TRUE((*audio)->SetCodecPreferences({{"audio/PCMA", 8000, 0, "", 0, {}}}).ok());
  // G722 is not registered, so this call must fail, and it must leave the earlier preference in
  // force: the audio section below still lists 8 alone.
  EXPECT_FALSE((*audio)->SetCodecPreferences({{"audio/G722", 8000, 0, "", 0, {}}}).ok());
  // Stopped before it was ever offered, the transceiver still takes up a section. It shows as
  // index 2 with port 0, and its mid is absent from the bundle, hence "0 1 3".
  ASSERT_TRUE((*stopped)->Stop().ok());
  ASSERT_TRUE(pc.CreateDataChannel("video").ok());
  auto offer = pc.CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  const std::string& sdp = offer->sdp;
  EXPECT_NE(sdp.find("a=group:BUNDLE 0 1 3\r\n"), std::string::npos) << sdp;

  auto v = Section(sdp, 0);
  // In an offer of ours the payload types are our own, in the order of registration.
  EXPECT_EQ(v[0], "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 100");
  // The sender has its SSRC before any negotiation, so the offer can announce it together with the
  // track's stream and track ids.
  const std::string ssrc = std::to_string((*video)->Sender()->Ssrc());
  for (std::string want :
       {std::string("a=sendonly"), std::string("a=setup:actpass"),
        std::string("a=msid:vidaro vidaro-video"), std::string("a=rtcp-fb:96 goog-remb"),
        std::string("a=rtcp-fb:100 nack pli"), "a=fmtp:98 " + kH264Fmtp + "640032",
        "a=ssrc:" + ssrc + " msid:vidaro vidaro-video"}) {
    EXPECT_TRUE(HasLine(v, want)) << want;
  }
  auto a = Section(sdp, 1);
  EXPECT_EQ(a[0], "m=audio 9 UDP/TLS/RTP/SAVPF 8");
  EXPECT_TRUE(HasLine(a, "a=recvonly"));
  // An m= line needs at least one format, so the stopped section carries a lone 0, with no codec
  // list behind it.
  EXPECT_EQ(Section(sdp, 2)[0], "m=video 0 UDP/TLS/RTP/SAVPF 0");
  EXPECT_EQ(Section(sdp, 3)[0], "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  // The transceiver learns its mid from making the offer; nothing in this test sets it by hand.
  EXPECT_EQ((*video)->Mid(), "0");

  // The description handed back must be the one made.
  EXPECT_FALSE(pc.SetLocalDescription({SdpType::kOffer, sdp + "a=x\r\n"}).ok());
  ASSERT_TRUE(pc.SetLocalDescription(*offer).ok());
  // An answer must match the offer's sections and pick a DTLS role.
  auto remote = ReadDescription(kChromiumOffer);
  // Shows that the text itself is readable, so the two refusals below come from the signalling
  // state and the mismatch with our offer, not from the parser.
  ASSERT_TRUE(remote.ok());
  EXPECT_FALSE(
      pc.SetRemoteDescription({SdpType::kAnswer, kChromiumOffer}).ok());          // actpass, 3 of 4
  EXPECT_FALSE(pc.SetRemoteDescription({SdpType::kOffer, kChromiumOffer}).ok());  // glare
  // Gathering started with the local description: let it end before the connection does.
  std::promise<void> gathered;
  // The handler refers to a local promise, which can be set only once, so it counts on a single
  // completion and on the wait below keeping the promise in scope until then.
  pc.OnGatheringComplete([&] { gathered.set_value(); });
  EXPECT_EQ(gathered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(pc.Close().ok());
}

TEST(Description, SignallingOrderIsChecked) {
  auto made = RelayApi()->NewPeerConnection({});
  ASSERT_TRUE(made.ok());
  auto& pc = **made;
  // There is no remote offer yet, so there is nothing to answer.
  EXPECT_FALSE(pc.CreateAnswer().ok());
  // An answer is refused as well while no offer of ours is waiting for one.
  EXPECT_FALSE(pc.SetRemoteDescription({SdpType::kAnswer, kChromiumOffer}).ok());
  // Candidates need a remote description to belong to, so even a well-formed one is refused before
  // it is set.
  EXPECT_FALSE(pc.AddIceCandidate("candidate:1 1 udp 1 127.0.0.1 9 typ host").ok());
  ASSERT_TRUE(pc.SetRemoteDescription({SdpType::kOffer, kChromiumOffer}).ok());
  // Accepted now that the offer is in place, and with the "a=" prefix of an SDP line as well as in
  // the bare form.
  EXPECT_TRUE(pc.AddIceCandidate("a=candidate:3 1 udp 2113937151 127.0.0.1 50001 typ host").ok());
  EXPECT_TRUE(pc.AddIceCandidate("").ok());  // the end of candidates
  // A malformed candidate is reported to the caller and does not disturb the connection, which
  // goes on to close normally.
  EXPECT_FALSE(pc.AddIceCandidate("candidate:broken").ok());
  EXPECT_FALSE(pc.CreateOffer().ok());  // an offer waits for our answer
  ASSERT_TRUE(pc.Close().ok());
  // The offer is still unanswered at this point, so it is the closing alone that makes this fail.
  EXPECT_FALSE(pc.CreateAnswer().ok());
  EXPECT_EQ(pc.ConnectionState(), PeerConnectionState::kClosed);
}

TEST(MediaEngine, RegistrationAndMatching) {
  MediaEngine m;
  EXPECT_TRUE(
      m.RegisterCodec({"video/H264", 90000, 0, kH264Fmtp + "42e01f", 96, {}}, MediaKind::kVideo)
          .ok());
  EXPECT_FALSE(
      m.RegisterCodec({"video/H265", 90000, 0, "", 96, {}}, MediaKind::kVideo).ok());  // taken
  // The kind in the MIME type must agree with the kind it is registered for.
  EXPECT_FALSE(m.RegisterCodec({"audio/opus", 48000, 2, "", 111, {}}, MediaKind::kVideo).ok());
  // RTP has seven bits for the payload type, so 127 is the highest and 200 cannot be sent.
  EXPECT_FALSE(m.RegisterCodec({"audio/opus", 48000, 2, "", 200, {}}, MediaKind::kAudio).ok());
  // The number 96 is already taken by H.264, yet audio may use it: payload types need to be unique
  // only within one kind.
  EXPECT_TRUE(m.RegisterCodec({"audio/opus", 48000, 2, "", 96, {}}, MediaKind::kAudio).ok());
  struct Case {
    const char* name;
    // Matched against the one registered video codec, mode 1 with 42e01f. The profile-level-id is
    // three hex bytes: profile, constraint flags, level. In 42E034 only the level differs, so it
    // matches. Profile 42 with flag 0x40 set is constrained baseline, which covers both e0 and c0;
    // profile 4d with flag 0x80 set is the same thing, which covers 4d80. 42001f and 4d001f lack
    // those flags and are different profiles.
    CodecParameters theirs;
    bool match;
  } cases[] = {
      {"same_profile_other_level",
       {"video/h264", 90000, 0, "packetization-mode=1;profile-level-id=42E034", 1, {}},
       true},
      {"mode_0",
       {"video/H264", 90000, 0, "packetization-mode=0;profile-level-id=42e01f", 1, {}},
       false},
      {"main_profile",
       {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=4d001f", 1, {}},
       false},
      {"constrained_baseline_spelt_42c0",
       {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42c01f", 1, {}},
       true},
      {"constrained_baseline_spelt_4d80",
       {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=4d801f", 1, {}},
       true},
      {"plain_baseline",
       {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42001f", 1, {}},
       false},
      {"no_profile_is_baseline", {"video/H264", 90000, 0, "packetization-mode=1", 1, {}}, false},
      {"broken_profile",
       {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e0zz", 1, {}},
       false},
      {"other_rate", {"video/H264", 45000, 0, kH264Fmtp + "42e01f", 1, {}}, false},
      {"vp8", {"video/VP8", 90000, 0, "", 1, {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses payload type 1 while the codec is registered as 96, so a match cannot depend
    // on the number.
    EXPECT_EQ(m.Find(MediaKind::kVideo, c.theirs).has_value(), c.match);
  }
  // Names are compared without regard to case, and the payload type, 5 against 96, is ignored
  // again.
  EXPECT_TRUE(m.Find(MediaKind::kAudio, {"audio/OPUS", 48000, 2, "", 5, {}}));
  // The channel count does matter: one channel does not match the registered two.
  EXPECT_FALSE(m.Find(MediaKind::kAudio, {"audio/opus", 48000, 1, "", 5, {}}));
}

TEST(Settings, FiltersAndNames) {
  SettingEngine s;
  // Names it does not know are dropped rather than failing the call, and the result lists the ones
  // kept, in the order given.
  EXPECT_EQ(s.SetNetworkTypes({"udp4", "sctp", "tcp6"}),
            (std::vector<std::string>{"udp4", "tcp6"}));
  EXPECT_FALSE(s.SetEphemeralUdpPortRange(5000, 4000).ok());
  // The reversed range must leave no trace: the setting is still empty, not half applied.
  EXPECT_FALSE(s.ice().udp_ports.has_value());
  // Both ends are inclusive, so equal bounds are a valid range of one port.
  EXPECT_TRUE(s.SetEphemeralUdpPortRange(5000, 5000).ok());
  EXPECT_EQ(*SdpSemanticsFromName("UnifiedPlanWithFallback"),
            SdpSemantics::kUnifiedPlanWithFallback);
  EXPECT_FALSE(SdpSemanticsFromName("PlanB"));
  auto api = Api::Create({}, {});
  Configuration bad;
  // The server's scheme is checked when the connection is made, so a bad configuration fails at
  // once and not later during gathering.
  bad.ice_servers = {{{"http://127.0.0.1:3478"}, "", ""}};
  EXPECT_FALSE(api->NewPeerConnection(bad).ok());
}

}  // namespace
}  // namespace vidaro::rtc
