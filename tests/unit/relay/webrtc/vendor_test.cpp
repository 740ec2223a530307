/*
 * Pins the text that the vendor helpers write and accept: requests are compared byte for byte, and
 * replies go through the matching parser. Several formats nest one encoding in another, such as
 * JSON in Base64 or JSON inside a JSON string, so many cases feed the output of one helper to the
 * next. The failing inputs fix where a parser must return an error, an empty value or a skip. No
 * network is involved; every case is plain text in and text or a struct out.
 */
#include "relay/pkg/webrtc/vendor.h"

#include <gtest/gtest.h>

#include "relay/core/json_parse.h"
#include "relay/core/sdp.h"
#include "relay/pkg/webrtc/medias.h"

namespace vidaro::webrtc {
namespace {

TEST(Vendor, Base64) {
  // Lengths 0 to 6 cover each padding case. The last string needs its explicit length of 2,
  // because a plain C string would end at the zero byte.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba",
                                                       "foobar", std::string("\0\xff", 2)}) {
    auto back = DecodeBase64(EncodeBase64(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  // The first has a length that is no multiple of four, the second a character outside the
  // alphabet; the others have padding in the wrong place or too much of it.
  for (const char* bad : {"Zm9", "Zm9v!mFy", "Zg=a", "=Zg=", "Zg==Zg==", "Z==="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBase64(bad).ok());
  }
}

TEST(Vendor, KinesisRequestAndResponses) {
  EXPECT_EQ(MarshalKinesisRequest("SDP_OFFER", "x", "hi"),
            R"({"action":"SDP_OFFER","recipientClientId":"x","messagePayload":"aGk="})");
  auto ok = UnmarshalKinesisResponse(R"({"messagePayload":"aGk=","messageType":"SDP_ANSWER"})");
  ASSERT_EQ(ok.kind, KinesisRead::kOk);
  EXPECT_EQ(ok.response.type, "SDP_ANSWER");
  EXPECT_EQ(ok.response.payload, "hi");
  // Empty, blank or cut-short text is a skip, so a reader can go on to the next message. Text that
  // is wrong before its end, as in "{]", or holds a value of the wrong type is an error. An object
  // with neither field still counts as read.
  const struct {
    const char* in;
    KinesisRead::Kind want;
  } kCases[] = {
      {"", KinesisRead::kSkip},
      {"  ", KinesisRead::kSkip},
      {R"({"messageType":"ICE_CAND)", KinesisRead::kSkip},
      {"{]", KinesisRead::kError},
      {"[1]", KinesisRead::kError},
      {R"({"messagePayload":"***","messageType":"x"})", KinesisRead::kError},
      {R"({"messagePayload":5})", KinesisRead::kError},
      {"9.0380825071970E211856", KinesisRead::kError},  // out of range, not a crash
      {"{}", KinesisRead::kOk},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnmarshalKinesisResponse(c.in).kind, c.want);
  }
}

TEST(Vendor, SwitchbotResolution) {
  // The match is on lower case: "sd" gives 1, while "SD", "HD" and a missing option all give 0.
  EXPECT_EQ(SwitchbotOffer("s", {{"resolution", {"sd"}}}),
            R"({"type":"offer","sdp":"s","resolution":1,"play_type":0})");
  for (Options o : {Options{{"resolution", {"HD"}}}, Options{{"resolution", {"SD"}}}, Options{}}) {
    EXPECT_EQ(SwitchbotOffer("s", o), R"({"type":"offer","sdp":"s","resolution":0,"play_type":0})");
  }
}

TEST(Vendor, OpenIPCAndWyze) {
  EXPECT_EQ(MarshalOpenIPCRequest("a=1", "answer"), R"({"data":"a=1","req":"answer"})");
  auto r =
      UnmarshalOpenIPCReply(R"({"reply":"webrtc_answer","data":{"type":"offer","sdp":"v=0"}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->reply, "webrtc_answer");
  // The reply keeps its data as JSON text, which is why it can go straight into the session
  // description parser.
  auto sd = UnmarshalSessionDescription(r->data);
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd->sdp, "v=0");
  EXPECT_FALSE(UnmarshalOpenIPCReply(R"({"reply":1})").ok());
  EXPECT_FALSE(UnmarshalOpenIPCReply("").ok());

  auto w =
      UnmarshalWyzeReply(R"({"ClientId":"c","cam":"m","result":"ok","servers":[{"urls":"stun:x"}],)"
                         R"("signalingUrl":"wss://127.0.0.1/s"})");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->client_id, "c");
  EXPECT_EQ(w->signaling_url, "wss://127.0.0.1/s");
  // The server list also stays JSON text and is not turned into ice servers here.
  EXPECT_EQ(w->servers, R"([{"urls":"stun:x"}])");
  EXPECT_FALSE(UnmarshalWyzeReply(R"({"result":[]})").ok());
}

TEST(Vendor, MilestoneRequestsByteForByte) {
  const Options o = {{"username", {"ad min", "b&c"}},
                     {"password", {"p=w"}},
                     {"cameraId", {"cam1", "cam2"}},
                     {"streamId", {"s1"}},
                     {"playbackTime", {"2024-01-01T00:00:00Z"}},
                     {"skipGaps", {"false"}},
                     {"speed", {"1.5"}}};
  // Both usernames are sent, as repeated fields, and the keys come out in alphabetical order. A
  // space turns into "+", and "=" and "&" are escaped so that they cannot split the form.
  EXPECT_EQ(MilestoneTokenForm(o),
            "client_id=GrantValidatorClient&grant_type=password&password=p%3Dw&"
            "username=ad+min&username=b%26c");
  // Of the two camera ids the first is used, unlike the usernames above.
  EXPECT_EQ(MilestoneSessionRequest(o),
            R"({"cameraId":"cam1","streamId":"s1","playbackTimeNode":)"
            R"({"playbackTime":"2024-01-01T00:00:00Z","skipGaps":true,"speed":1.5}})");
  // A speed that is not a number is left out, but the object around it is still written, empty.
  EXPECT_EQ(MilestoneSessionRequest({{"cameraId", {"c"}}, {"speed", {"fast"}}}),
            R"({"cameraId":"c","playbackTimeNode":{}})");
  // The answer is a JSON string that itself holds JSON, so each line break is escaped twice.
  EXPECT_EQ(MilestoneAnswerRequest("v=0\r\n"),
            R"({"answerSDP":"{\"type\":\"answer\",\"sdp\":\"v=0\\r\\n\"}"})");

  EXPECT_EQ(*MilestoneToken(R"({"access_token":"t"})"), "t");
  // All three are valid JSON without a text token and share one error message; the HTML below is
  // not JSON at all.
  for (const char* bad : {R"({"access_token":1})", "{}", "[]"}) {
    auto t = MilestoneToken(bad);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), "milesone: token not found in the response");
  }
  EXPECT_FALSE(MilestoneToken("<html>").ok());
  auto s = UnmarshalMilestoneSession(
      R"({"sessionId":"42","offerSDP":"{\"type\":\"offer\",\"sdp\":\"v=0\"}"})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->session_id, "42");
  EXPECT_EQ(s->offer, "v=0");
  // The outer JSON is fine here; the offer inside it does not parse, and that fails the whole
  // session.
  EXPECT_FALSE(UnmarshalMilestoneSession(R"({"sessionId":"42","offerSDP":"nope"})").ok());
}

TEST(Vendor, CrealityBodyAndFix) {
  const std::string body = OfferToB64("v=0\r\n");
  // The key order matters: "sdp" comes before "type", the reverse of the Milestone answer above.
  EXPECT_EQ(*DecodeBase64(body), R"({"sdp":"v=0\r\n","type":"offer"})");
  EXPECT_EQ(body, "eyJzZHAiOiJ2PTBcclxuIiwidHlwZSI6Im9mZmVyIn0=");
  auto answer = AnswerFromB64(EncodeBase64(R"({"type":"answer","sdp":"v=1"})"));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "v=1");
  // A missing "sdp" yields empty text, whereas one of the wrong type is an error in the loop
  // below.
  EXPECT_EQ(*AnswerFromB64(EncodeBase64("{}")), "");
  for (const std::string& bad :
       {std::string("!!!!"), EncodeBase64("[]"), EncodeBase64(R"({"sdp":1})")}) {
    EXPECT_FALSE(AnswerFromB64(bad).ok());
  }

  // Format 96 must go together with its rtpmap and fmtp lines. Format 97 stays but loses its
  // x-google fmtp, and the other attributes keep their order.
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\na=mid:0\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1\r\na=rtpmap:97 H264/90000\r\n"
      "a=fmtp:97 x-google-min-bitrate=100\r\na=rtpmap:98 H264/90000\r\na=recvonly\r\n";
  auto fixed = FixCrealitySDP(sdp);
  ASSERT_TRUE(fixed.ok());
  auto parsed = core::ParseSDP(*fixed);
  ASSERT_TRUE(parsed.ok());
  const auto& md = parsed->medias[0];
  EXPECT_EQ(md.formats, (std::vector<std::string>{"97", "98"}));
  std::vector<std::string> lines;
  // A flag such as recvonly has no value, so it ends in a bare colon in the expected list.
  for (const auto& a : md.attributes) lines.push_back(a.key + ":" + a.value);
  EXPECT_EQ(lines, (std::vector<std::string>{"mid:0", "rtpmap:97 H264/90000",
                                             "rtpmap:98 H264/90000", "recvonly:"}));
  EXPECT_FALSE(FixCrealitySDP("v=0\r\ns=-\r\n").ok());
  EXPECT_FALSE(FixCrealitySDP("garbage").ok());
}

// Every answer of a vendor's server, and ice servers, are outside text: nested past the bound,
// each is refused with that error, before anything copies or writes the value.
TEST(Vendor, OutsideJsonNestedTooDeepIsRefused) {
  // The brackets balance, so the nesting depth is the reason left to refuse this text.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  // With an empty tail the outer object stays open. Such text would otherwise be a skip for
  // Kinesis, so that case shows the depth error winning.
  auto in = [&](const char* head, const char* tail = "}") { return head + deep + tail; };
  auto error_of = [](const auto& r) { return r.ok() ? std::string("accepted") : r.error().text(); };
  const struct {
    const char* name;
    std::string error;
  } kCases[] = {
      {"session_description", error_of(UnmarshalSessionDescription(in(R"({"sdp":)")))},
      {"candidate_init", error_of(CandidateFromInit(in(R"({"candidate":)")))},
      {"openipc_data", error_of(UnmarshalOpenIPCReply(in(R"({"reply":"x","data":)")))},
      {"wyze_servers", error_of(UnmarshalWyzeReply(in(R"({"result":"ok","servers":)")))},
      {"milestone_token", error_of(MilestoneToken(in(R"({"access_token":)")))},
      {"milestone_session", error_of(UnmarshalMilestoneSession(in(R"({"offerSDP":)")))},
      {"b64_answer", error_of(AnswerFromB64(EncodeBase64(in(R"({"sdp":)"))))},
      {"ice_servers", error_of(UnmarshalICEServers(deep))},
      {"kinesis", UnmarshalKinesisResponse(in(R"({"messagePayload":)")).error},
      {"kinesis_cut_short", UnmarshalKinesisResponse(in(R"({"messagePayload":)", "")).error},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.error.find(core::JsonTooDeepText()), std::string::npos) << c.error;
  }
}

}  // namespace
}  // namespace vidaro::webrtc
