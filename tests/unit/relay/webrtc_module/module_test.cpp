// The WebRTC module on a real relay: our own peers (the relay's source clients and plain
// connections of the library) reach it over the WebSocket API and "api/webrtc" on loopback,
// with a STUN server of the test's own.
// GCC 12 misreads the frame allocation of some coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/await.h"
#include "support/await.h"
#include "load/camera.h"
#include "relay/core/net.h"
#include "relay/core/sdp.h"
#include "relay/modules/api/api.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/webrtc/webrtc.h"
#include "relay/pkg/rtc/stun.h"
#include "support/loopback_stun.h"
#include "relay/pkg/webrtc/api.h"
#include "relay/pkg/webrtc/conn.h"
#include "relay/pkg/webrtc/vendor.h"

namespace vidaro::webrtc {
namespace {

using namespace std::chrono_literals;

using StunServer = tiltara::testing::LoopbackStun;

// H.264 access units in AVCC form, 25 a second, every one a key frame.
class H264Camera : public core::Connection, public core::Producer {
 public:
  // Directions are given from the relay's side, so a source of video is "recvonly". The raw
  // payload type goes with Start, which writes whole access units rather than RTP fragments.
  H264Camera() {
    FormatName = "h264test";
    auto media = std::make_shared<core::Media>();
    media->Kind = core::kKindVideo;
    media->Direction = core::kDirectionRecvonly;
    auto c = std::make_shared<core::Codec>();
    c->Name = "H264";
    c->ClockRate = 90000;
    c->PayloadType = core::kPayloadTypeRaw;
    media->Codecs.push_back(c);
    medias.push_back(media);
  }
  // Forwards to the Connection base, so that a caller holding a Producer gets its receiver from
  // there; Start then writes to whatever GetReceivers lists.
  Result<std::shared_ptr<core::Receiver>> GetTrack(const core::MediaPtr& m,
                                                   const core::CodecPtr& c) override {
    return Connection::GetTrack(m, c);
  }
  // Runs until Stop is called, so it occupies its caller for the whole life of the camera. The
  // mutex guards the stop flag and is released while a packet is built and written, so Stop need
  // not wait for the receivers.
  Status Start() override {
    uint32_t ts = 0;
    std::unique_lock lock(mu_);
    while (!stopped_) {
      lock.unlock();
      // A new packet each round, because the receivers get a shared pointer and may still hold the
      // one before.
      auto p = std::make_shared<core::Packet>();
      p->Version = 0;
      // At a clock of 90000, 3600 ticks are 40 ms, the same as the wait at the end of the loop.
      // The sum is assigned after adding, so the first packet carries 3600.
      p->Timestamp = ts += 3600;
      const std::vector<uint8_t> sps = {0x67, 0x42, 0xc0, 0x1f, 0xd9, 0x00, 0x78, 0x02, 0x27, 0xe5};
      const std::vector<uint8_t> pps = {0x68, 0xcb, 0x83, 0xcb, 0x20};
      // 3000 bytes are more than a usual 1500-byte Ethernet frame holds, so a picture cannot
      // travel in a single one.
      std::vector<uint8_t> idr_bytes(3000, 0x11);
      idr_bytes[0] = 0x65;
      const std::vector<uint8_t> idr = idr_bytes;

      for (const auto* nal : {&sps, &pps, &idr}) {
        // AVCC puts a four-byte big-endian length before each unit instead of a start code; 3000
        // is written as 00 00 0B B8.
        const uint32_t n = static_cast<uint32_t>(nal->size());
        p->Payload.insert(p->Payload.end(),
                          {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        p->Payload.insert(p->Payload.end(), nal->begin(), nal->end());
      }
      for (const auto& r : GetReceivers()) r->WriteRTP(p);
      lock.lock();
      // The predicate is checked under the lock before sleeping, so a Stop that came during the
      // write ends the loop at once instead of after another 40 ms.
      cv_.wait_for(lock, 40ms, [&] { return stopped_; });
    }
    return {};
  }
  Status Stop() override {
    {
      // The flag changes under the mutex so that the wake-up cannot fall between the check in
      // Start and its sleep. The base class is stopped after Start has been told to end.
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    return Connection::Stop();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Takes every video codec and counts what arrives.
class Counter : public core::Connection, public core::Consumer {
 public:
  Counter() {
    auto m = std::make_shared<core::Media>();
    m->Kind = core::kKindVideo;
    // Seen from the relay again: it sends to this consumer.
    m->Direction = core::kDirectionSendonly;
    auto c = std::make_shared<core::Codec>();
    c->Name = core::kCodecAny;
    m->Codecs.push_back(c);
    medias.push_back(m);
  }
  Status AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                  const std::shared_ptr<core::Receiver>& track) override {
    auto s = core::NewSender(media, codec);
    // The handler is set before HandleRTP connects the sender to the track, since packets may flow
    // from then on. It captures this without owning it, so the Counter has to outlive the delivery
    // of packets.
    s->Handler = [this](const core::PacketPtr& p) {
      // Packets without a payload do not count as video.
      if (!p->Payload.empty()) ++packets;
    };
    s->HandleRTP(*track);
    AddSender(s);
    return {};
  }
  // Polls every 20 ms up to the bound. The last read decides, so packets that arrive just at the
  // deadline still count.
  bool WaitPackets(int n, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (packets < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return packets >= n;
  }
  // Atomic because the test thread polls it while packets are delivered elsewhere.
  std::atomic<int> packets{0};
};

// What the fixture signalling servers saw.
struct Seen {
  // Guards the strings, which the fixtures write while serving a request and the tests read
  // afterwards. Each new request overwrites the last, so a test must look right after the pull it
  // cares about.
  std::mutex mu;
  std::string recipient, kinesis_payload, creality_body, creality_type;
} seen;

std::string Base();

// The media side behind the fixture servers: the relay itself, through api/webrtc.
boost::asio::awaitable<Result<std::string>> AnswerFromRelay(std::string offer) {
  // The fixtures run inside the same relay that has to answer this request, so the fetch is
  // awaited rather than blocking the thread that serves them.
  core::HttpCall call;
  call.method = "POST";
  call.url = Base() + "/api/webrtc?src=h264";
  call.header.Set("Content-Type", "application/sdp");
  call.body = std::move(offer);
  call.timeout = 30s;
  auto a = co_await core::Fetch(std::move(call));
  if (!a.ok()) co_return a.error();
  co_return a->body;
}

// A Kinesis style signalling channel as the services document it.
boost::asio::awaitable<void> KinesisFixture(core::Request, core::ResponseWriter& w) {
  auto up = co_await w.Upgrade();
  if (!up.ok()) co_return;
  auto ws = *up;
  ws->Send(false, "");  // a keep-alive: skipped
  for (;;) {
    auto m = co_await ws->Read();
    if (!m.ok()) break;
    // With exceptions switched off, bad JSON gives a discarded value. That is no object, so the
    // message is ignored and the channel stays open.
    auto j = nlohmann::json::parse(m->data, nullptr, false);
    if (!j.is_object() || j.value("action", "") != "SDP_OFFER") continue;
    auto payload = DecodeBase64(j.value("messagePayload", ""));
    if (!payload.ok()) break;
    {
      // The lock ends with this block, before the next co_await; a coroutine may resume on another
      // thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(seen.mu);
      seen.recipient = j.value("recipientClientId", "");
      seen.kinesis_payload = *payload;
    }
    std::string offer_sdp;
    // The Kinesis and Switchbot clients both send a JSON object with an "sdp" field here, so one
    // fixture serves the two and ignores the extra fields.
    if (auto offer = nlohmann::json::parse(*payload, nullptr, false); offer.is_object()) {
      offer_sdp = offer.value("sdp", "");
    }
    auto answer = co_await AnswerFromRelay(offer_sdp);
    if (!answer.ok()) break;
    ws->Send(false, R"({"messageType":"SDP_)");  // cut short: skipped
    // The answer is wrapped three times: the SDP in a JSON description, that in Base64, and the
    // result in the channel's own message.
    ws->Send(false, nlohmann::json{{"messageType", "SDP_ANSWER"},
                                   {"messagePayload",
                                    EncodeBase64(MarshalSessionDescription("answer", *answer))}}
                        .dump());
  }
}

boost::asio::awaitable<void> WyzeFixture(core::Request r, core::ResponseWriter& w) {
  // The result can be set in the query, which lets a test ask for a failure; without it the reply
  // says "ok".
  std::string result = r.QueryValue("result");
  if (result.empty()) result = "ok";
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(nlohmann::json{{"ClientId", "cid"},
                               {"cam", "c"},
                               {"result", result},
                               {"servers", nlohmann::json::array()},
                               {"signalingUrl", "ws" + Base().substr(4) + "/test/kinesis"}}
                    .dump());
  // Nothing here waits, but the function must contain a coroutine keyword to return an awaitable.
  co_return;
}

// A Creality printer's camera: Base64 JSON both ways, and an answer whose first format is one
// the client must drop.
boost::asio::awaitable<void> CrealityFixture(core::Request r, core::ResponseWriter& w) {
  auto body = co_await r.body->ReadAll();
  if (!body.ok()) co_return;
  {
    std::lock_guard lock(seen.mu);
    // Kept undecoded, so that the test can compare the very bytes the client sent.
    seen.creality_body = *body;
    seen.creality_type = r.header.Get("Content-Type");
  }
  // Named values only around the co_await: GCC 12 destroys conditional temporaries twice.
  std::string offer_sdp;
  if (auto decoded = DecodeBase64(*body); decoded.ok()) {
    auto offer = nlohmann::json::parse(*decoded, nullptr, false);
    if (offer.is_object()) offer_sdp = offer.value("sdp", "");
  }
  auto answer = co_await AnswerFromRelay(offer_sdp);
  if (!answer.ok()) co_return core::HttpError(w, answer.error().text(), 500);
  auto sd = core::ParseSDP(*answer);
  // The check for an empty list has to come before front(), which is undefined on an empty vector.
  if (!sd.ok() || sd->medias.empty()) co_return core::HttpError(w, "no media", 500);
  auto& md = sd->medias.front();
  // Being first in the list makes 123 the format a client would prefer. Together with the x-google
  // line below, this gives the answer the two traits that FixCrealitySDP removes in the vendor
  // tests.
  md.formats.insert(md.formats.begin(), "123");
  md.attributes.push_back({"rtpmap", "123 VP8/90000"});
  md.attributes.push_back({"fmtp", "97 x-google-start-bitrate=800"});
  (void)w.Write(EncodeBase64(MarshalSessionDescription("answer", core::WriteSDP(*sd))));
}

Filters LoopbackFilters();
std::shared_ptr<Conn> Offerer(std::string& offer, const char* video_direction);

// An OpenIPC device: it offers its camera (the relay's "h264" stream, sent by a connection of
// the library) and takes the client's answer.
boost::asio::awaitable<void> OpenIPCFixture(core::Request, core::ResponseWriter& w) {
  auto up = co_await w.Upgrade();
  if (!up.ok()) co_return;
  auto ws = *up;
  std::string offer;
  std::shared_ptr<Conn> device;
  // Offerer may block for up to five seconds while it completes the offer, so it runs through
  // OffIo. Capturing by reference works because this coroutine frame stays alive until the awaited
  // call is done.
  co_await core::OffIo([&] {
    device = Offerer(offer, "sendonly");
    // Offerer sets the mode of a producer. This device takes the relay's stream and sends it on,
    // so it has to be a consumer before it joins that stream.
    device->Mode = static_cast<uint8_t>(core::Mode::kPassiveConsumer);
  });
  // The message is called an answer although its data is an offer, the same shape the vendor test
  // parses.
  ws->Send(false,
           nlohmann::json{{"reply", "webrtc_answer"}, {"data", {{"type", "offer"}, {"sdp", offer}}}}
               .dump());
  for (;;) {
    auto m = co_await ws->Read();
    if (!m.ok()) break;
    auto j = nlohmann::json::parse(m->data, nullptr, false);
    if (!j.is_object() || j.value("req", "") != "answer") continue;
    std::string answer = j.value("data", "");
    Status st;
    co_await core::OffIo([&] {
      st = device->SetAnswer(answer);
      // The device joins the stream after its answer is set, so the negotiation is complete by
      // then. Await blocks, which is one more reason for OffIo.
      if (st.ok()) st = test::Await(streams::Get("h264")->AddConsumerAsync(device));
    });
    if (!st.ok()) break;
  }
  // The device lives on after its signalling channel, as the connection does.
  static std::mutex mu;
  // Allocated once and not deleted, so the vector is not destroyed with the other statics when the
  // process exits. The mutex is needed because several channels may end at the same time.
  static auto* kept = new std::vector<std::shared_ptr<Conn>>();
  std::lock_guard lock(mu);
  kept->push_back(device);
}

// A Milestone server: token, session with the device's offer, the answer by PATCH. Every
// request is kept for the test to check byte for byte.
struct MilestoneSeen {
  std::mutex mu;
  std::vector<std::string> requests;  // "METHOD path\nheaders that matter\nbody"
  // Carries the connection from the POST that creates the session to the PATCH that answers it, as
  // these are separate requests.
  std::shared_ptr<Conn> device;
} milestone;

// One handler serves the whole prefix and tells the steps apart by method and path ending. The
// POST must come before the PATCH, because it stores the device that the PATCH completes.
boost::asio::awaitable<void> MilestoneFixture(core::Request r, core::ResponseWriter& w) {
  auto body = co_await r.body->ReadAll();
  if (!body.ok()) co_return;
  {
    std::lock_guard lock(milestone.mu);
    // Recorded before the path is looked at, so refused and unknown requests land in the list as
    // well.
    milestone.requests.push_back(r.method + " " + r.path + "\n" + r.header.Get("Content-Type") +
                                 "\n" + r.header.Get("Authorization") + "\n" + *body);
  }
  if (r.path.ends_with("/IDP/connect/token")) {
    // A test picks the failure by putting "refuse" into its source URL, which becomes part of this
    // path.
    if (r.path.find("refuse") != std::string::npos) co_return core::HttpError(w, "no", 401);
    (void)w.Write(std::string(R"({"access_token":"tok","token_type":"Bearer"})"));
  } else if (r.method == "POST" && r.path.ends_with("/REST/v1/WebRTC/Session")) {
    std::string offer;
    co_await core::OffIo([&] {
      auto device = Offerer(offer, "sendonly");
      device->Mode = static_cast<uint8_t>(core::Mode::kPassiveConsumer);
      // Locked after the slow offer is finished, so other requests are not held up meanwhile.
      std::lock_guard lock(milestone.mu);
      milestone.device = device;
    });
    (void)w.Write(
        nlohmann::json{{"sessionId", "s1"}, {"offerSDP", MarshalSessionDescription("offer", offer)}}
            .dump());
  } else if (r.method == "PATCH" && r.path.ends_with("/REST/v1/WebRTC/Session/s1")) {
    std::string answer;
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_object()) {
      if (auto sd = UnmarshalSessionDescription(j.value("answerSDP", "")); sd.ok())
        answer = sd->sdp;
    }
    std::shared_ptr<Conn> device;
    {
      std::lock_guard lock(milestone.mu);
      // The pointer is copied out under the lock, which is then released before the long work of
      // setting the answer and joining the stream.
      device = milestone.device;
    }
    Status st;
    co_await core::OffIo([&] {
      st = device->SetAnswer(answer);
      if (st.ok()) st = test::Await(streams::Get("h264")->AddConsumerAsync(device));
    });
    if (!st.ok()) co_return core::HttpError(w, st.error().text(), 500);
    (void)w.Write(std::string("{}"));
  } else {
    core::HttpError(w, "", 404);
  }
}

Filters LoopbackFilters() {
  Filters f;
  f.Loopback = true;
  f.IPs = std::vector<std::string>{"127.0.0.1"};
  f.Networks = std::vector<std::string>{"udp4", "tcp4"};
  return f;
}

// Starts the relay on the first call and returns the same port afterwards, so the tests share one
// relay and need distinct stream names. The setup callback must not call RelayPort or Base, since
// entering the initialisation of a static again while it runs is undefined.
uint16_t RelayPort() {
  // Comes before the relay, whose settings need its port. It is not deleted, so it stays up for as
  // long as the relay may ask it.
  static StunServer* stun = new StunServer();
  static const uint16_t port = load::ServeCamera([](core::Registry& registry) {
    Settings s;
    // Port 0 lets the system pick a free one, so parallel runs do not collide.
    s.listen = "127.0.0.1:0";
    s.stun_host = "127.0.0.1";
    s.stun_port = stun->port();
    s.filters = LoopbackFilters();
    // The settings are in place before Init, which has no parameter for them.
    SetSettings(s);
    Init(registry);
    api::HandleFunc(registry, "test/kinesis", KinesisFixture);
    api::HandleFunc(registry, "test/wyze", WyzeFixture);
    api::HandleFunc(registry, "test/creality", CrealityFixture);
    api::HandleFunc(registry, "test/openipc", OpenIPCFixture);
    api::HandleFunc(registry, "test/ms/", MilestoneFixture);
    // Lets a stream name the test camera as its source; each time the scheme is opened a new
    // camera is made.
    registry.HandleScheme("h264test",
                          [](const std::string&) -> Result<std::shared_ptr<core::Producer>> {
                            return std::shared_ptr<core::Producer>(std::make_shared<H264Camera>());
                          });
  });
  // Created after the relay is up and its scheme is registered. The static keeps later calls from
  // making the stream again.
  static const bool made = streams::New("h264", {"h264test:x"}) != nullptr;
  EXPECT_TRUE(made);
  return port;
}

std::string Base() { return "http://127.0.0.1:" + std::to_string(RelayPort()); }

// Pulls `source` into a new stream and waits for video to come out of it.
void ExpectPulls(const std::string& name, const std::string& source) {
  // The ASSERT macros leave this helper but not the test that called it, so a test goes on to its
  // next pull after a failure here.
  auto stream = streams::New(name, {source});
  ASSERT_TRUE(stream);
  auto counter = std::make_shared<Counter>();
  // Adding the consumer is what makes the source connect, so a failed negotiation shows up in this
  // status.
  const Status st = test::Await(stream->AddConsumerAsync(counter));
  ASSERT_TRUE(st.ok()) << st.error().text();
  // At 25 pictures a second, ten packets need well under a second once media flows; the rest of
  // the 20 seconds is for connecting. EXPECT is used so that the consumer is removed even after a
  // timeout.
  EXPECT_TRUE(counter->WaitPackets(10, 20s));
  stream->RemoveConsumer(counter);
}

TEST(WebRTCModule, RelayToRelayClientPlaysAStreamOfTheOtherRelay) {
  // The relay plays both parts: the source client of the new stream dials the WebSocket API of the
  // same process and asks it for the camera stream.
  ExpectPulls("pull_ws",
              "webrtc:ws://127.0.0.1:" + std::to_string(RelayPort()) + "/api/ws?src=h264");
}

TEST(WebRTCModule, WhepClientPlaysOverApiWebrtc) {
  // The same pull with an http address, where the offer goes out in a POST instead of over a
  // WebSocket.
  ExpectPulls("pull_whep", "webrtc:" + Base() + "/api/webrtc?src=h264");
}

TEST(WebRTCModule, MissingStreamOnTheOtherSideFailsWithItsText) {
  // No stream is called "nope", so the far side refuses the offer. Its words must reach the
  // consumer that asked, behind the client's own "wrong answer" prefix.
  auto stream =
      streams::New("pull_missing",
                   {"webrtc:ws://127.0.0.1:" + std::to_string(RelayPort()) + "/api/ws?src=nope"});
  ASSERT_TRUE(stream);
  auto st = test::Await(stream->AddConsumerAsync(std::make_shared<Counter>()));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("wrong answer: webrtc/offer: stream not found"),
            std::string::npos)
      << st.error().text();
}

TEST(WebRTCModule, VendorClientsAgainstFixtureServers) {
  const std::string ws = "webrtc:ws://127.0.0.1:" + std::to_string(RelayPort()) + "/test/kinesis";
  // The client id in the source options has to arrive as the recipient of the offer.
  ExpectPulls("kinesis", ws + "#format=kinesis#client_id=x");
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.recipient, "x");
    auto sd = UnmarshalSessionDescription(seen.kinesis_payload);
    ASSERT_TRUE(sd.ok());
    EXPECT_EQ(sd->type, "offer");
    EXPECT_NE(sd->sdp.find("m=audio"), std::string::npos);
  }
  // Goes to the same fixture and overwrites what Kinesis left. No client id is given, so the
  // recipient is empty, and "sd" becomes resolution 1.
  ExpectPulls("switchbot", ws + "#format=switchbot#resolution=sd");
  {
    std::lock_guard lock(seen.mu);
    auto j = nlohmann::json::parse(seen.kinesis_payload);
    EXPECT_EQ(j["resolution"], 1);
    EXPECT_EQ(j["play_type"], 0);
    EXPECT_EQ(j["sdp"].get<std::string>().find("m=audio"), std::string::npos);  // video only
    EXPECT_EQ(seen.recipient, "");
  }
  ExpectPulls("openipc", "webrtc:ws://127.0.0.1:" + std::to_string(RelayPort()) +
                             "/test/openipc#format=openipc");
  // The client first fetches the JSON of WyzeFixture and then dials the Kinesis fixture named in
  // it. The ClientId "cid" from the first step must turn up as the recipient in the second.
  ExpectPulls("wyze", "webrtc:" + Base() + "/test/wyze#format=wyze");
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.recipient, "cid");
  }
  ExpectPulls("creality", "webrtc:" + Base() + "/test/creality#format=creality");
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.creality_type, "plain/text");
    auto json_text = DecodeBase64(seen.creality_body);
    ASSERT_TRUE(json_text.ok());
    auto sdp = nlohmann::json::parse(*json_text)["sdp"].get<std::string>();
    EXPECT_EQ(seen.creality_body, OfferToB64(sdp));  // {"sdp":...,"type":"offer"}, byte for byte
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix.
    EXPECT_EQ(json_text->rfind(R"({"sdp":")", 0), 0u);
  }
  // The fixture repeats "fail" as its result; the client must give up with that word in the error
  // instead of going on to the signalling address.
  auto bad = streams::New("wyze_bad", {"webrtc:" + Base() + "/test/wyze?result=fail#format=wyze"});
  auto st = test::Await(bad->AddConsumerAsync(std::make_shared<Counter>()));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("wyse: wrong result: fail"), std::string::npos)
      << st.error().text();
}

TEST(WebRTCModule, MilestoneClientsThreeRequests) {
  // Options in a source are separated by "#", so the "&" and "@" in the credentials can be written
  // as they are. They must be escaped as %26 and %40 in the token form.
  ExpectPulls("milestone",
              "webrtc:" + Base() +
                  "/test/ms#format=milestone#username=ad@min#password=p&w#cameraId=cam1"
                  "#skipGaps=false#speed=2");
  std::lock_guard lock(milestone.mu);
  // The list is shared by all Milestone tests and is not cleared. This test therefore has to run
  // before MilestoneRefusedToken, whose request is recorded too.
  ASSERT_EQ(milestone.requests.size(), 3u);
  // The blank line stands for the Authorization header, which is still empty because the token is
  // what this request asks for.
  EXPECT_EQ(milestone.requests[0],
            "POST /test/ms/IDP/connect/token\napplication/x-www-form-urlencoded\n\n"
            "client_id=GrantValidatorClient&grant_type=password&password=p%26w&username=ad%40min");
  // The token from the first reply is now the bearer. The speed is handled as a floating-point
  // number, so "2" is written as 2.0.
  EXPECT_EQ(milestone.requests[1],
            "POST /test/ms/REST/v1/WebRTC/Session\napplication/json\nBearer tok\n"
            R"({"cameraId":"cam1","playbackTimeNode":{"skipGaps":true,"speed":2.0}})");
  // The answer differs from run to run, so it cannot be a fixed string. The head is compared
  // exactly, then the body is parsed, built again from its SDP and compared with the bytes that
  // were sent.
  const std::string patch = milestone.requests[2];
  const std::string head =
      "PATCH /test/ms/REST/v1/WebRTC/Session/s1\napplication/json\nBearer tok\n";
  ASSERT_EQ(patch.rfind(head, 0), 0u) << patch;
  auto j = nlohmann::json::parse(patch.substr(head.size()));
  auto sd = UnmarshalSessionDescription(j["answerSDP"].get<std::string>());
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(patch.substr(head.size()), MilestoneAnswerRequest(sd->sdp));
  EXPECT_EQ(sd->type, "answer");
}

TEST(WebRTCModule, MilestoneRefusedToken) {
  // Starts the relay when this test is run alone, before any stream is made.
  ASSERT_NE(RelayPort(), 0);
  auto stream =
      streams::New("milestone_refused", {"webrtc:" + Base() + "/test/ms/refuse#format=milestone"});
  ASSERT_TRUE(stream);
  auto st = test::Await(stream->AddConsumerAsync(std::make_shared<Counter>()));
  ASSERT_FALSE(st.ok());
  // The error carries the HTTP status, not the body "no" that the fixture sends.
  EXPECT_NE(st.error().text().find("milesone: authentication failed: 401 Unauthorized"),
            std::string::npos)
      << st.error().text();
}

TEST(WebRTCModule, SourceSchemes) {
  ASSERT_NE(RelayPort(), 0);
  // One scheme WebRTC signalling cannot use, one source without a scheme and one with an empty
  // scheme. All must fail when a consumer asks, not when the stream is created.
  for (const std::string src :
       {"webrtc:rtsp://127.0.0.1:1/x#format=kinesis", "webrtc:nocolon", "webrtc::x"}) {
    SCOPED_TRACE(src);
    auto stream = streams::New("bad_scheme", {src});
    ASSERT_TRUE(stream);
    auto st = test::Await(stream->AddConsumerAsync(std::make_shared<Counter>()));
    ASSERT_FALSE(st.ok());
    // Skips the seven characters of "webrtc:" and stops at the first "#". Without a "#" the count
    // is huge and substr cuts it at the end, so "webrtc:nocolon" gives "nocolon".
    const std::string url = src.substr(7, src.find('#') - 7);
    EXPECT_NE(st.error().text().find("unsupported url: " + url), std::string::npos)
        << st.error().text();
  }
}

// An offer of ours: video and audio received, complete with candidates.
std::shared_ptr<Conn> Offerer(std::string& offer, const char* video_direction) {
  Filters f = LoopbackFilters();
  auto api = NewServerAPI("", "", &f);
  EXPECT_TRUE(api.ok());
  auto pc = (*api)->NewPeerConnection({});
  EXPECT_TRUE(pc.ok());
  auto conn = Conn::New(*pc);
  // The default suits a peer that brings media in; callers that use the connection as a viewer of
  // a stream change the mode afterwards.
  conn->Mode = static_cast<uint8_t>(core::Mode::kActiveProducer);
  auto v = std::make_shared<core::Media>();
  v->Kind = "video";
  v->Direction = video_direction;
  auto a = std::make_shared<core::Media>();
  a->Kind = "audio";
  a->Direction = "recvonly";
  // Waits up to five seconds for the candidates, so this must not run where blocking would stop
  // the relay.
  auto o = conn->CreateCompleteOffer({v, a}, 5s);
  EXPECT_TRUE(o.ok());
  // A failed offer becomes empty text and a failed expectation. The connection is still returned,
  // so callers need not test for null.
  offer = o.ok() ? *o : "";
  return conn;
}

// Blocks until the reply is there, so it is meant for the test thread and not for a fixture. An
// empty content type sends no such header. If the request fails, a default answer comes back and
// the caller's status check fails too.
core::HttpAnswer Call(std::string method, std::string path, std::string content_type,
                      std::string body) {
  core::HttpCall call;
  call.method = std::move(method);
  call.url = Base() + path;
  if (!content_type.empty()) call.header.Set("Content-Type", content_type);
  call.body = std::move(body);
  call.timeout = 30s;
  auto r = core::FetchBlocking(std::move(call));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? *r : core::HttpAnswer{};
}

TEST(WebRTCModule, ApiWebrtcOfferForms) {
  ASSERT_NE(RelayPort(), 0);
  // The reply takes the media type of the request, in lower case and without parameters. Plain SDP
  // is the form that gets 201; the others get 200.
  const struct {
    const char* name;
    std::string content_type;
    int status;
    std::string answer_type;
  } kCases[] = {
      {"json", "application/json", 200, "application/json"},
      {"json_capitals", "Application/JSON", 200, "application/json"},
      {"form", "application/x-www-form-urlencoded", 200, "application/x-www-form-urlencoded"},
      {"sdp_charset", "application/sdp; charset=utf-8", 201, "application/sdp"},
      {"other", "text/plain", 200, "text/plain"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string offer;
    auto conn = Offerer(offer, "recvonly");
    std::string body = offer;
    // Chosen by the expected answer type, so the capitalised JSON case gets a JSON body as well.
    if (c.answer_type == "application/json") body = MarshalSessionDescription("offer", offer);
    if (c.answer_type == "application/x-www-form-urlencoded") {
      std::string b64 = EncodeBase64(offer);
      std::string escaped;
      // These three characters of the Base64 alphabet have a meaning in forms or URLs; a bare "+",
      // for one, would be read back as a space.
      for (char ch : b64)
        escaped += ch == '+' ? "%2B" : ch == '/' ? "%2F" : ch == '=' ? "%3D" : std::string(1, ch);
      body = "data=" + escaped;
    }
    auto r = Call("POST", "/api/webrtc?src=h264", c.content_type, body);
    ASSERT_EQ(r.status, unsigned(c.status)) << r.body;
    EXPECT_EQ(r.header.Get("Content-Type"), c.answer_type);
    std::string answer = r.body;
    if (c.answer_type == "application/json") {
      auto sd = UnmarshalSessionDescription(r.body);
      ASSERT_TRUE(sd.ok());
      EXPECT_EQ(sd->type, "answer");
      answer = sd->sdp;
    } else if (c.answer_type == "application/x-www-form-urlencoded") {
      // The request had a "data=" field, but the reply is bare Base64 without a field name.
      auto d = DecodeBase64(r.body);
      ASSERT_TRUE(d.ok());
      answer = *d;
    }
    // One HTTP exchange leaves no later message for candidates, so they must already be in the
    // answer.
    EXPECT_NE(answer.find("a=candidate:"), std::string::npos) << answer;
    EXPECT_NE(answer.find("127.0.0.1"), std::string::npos);
    // The peer that made the offer has to accept the answer, which shows more than a search for
    // strings could.
    EXPECT_TRUE(conn->SetAnswer(answer).ok());
    (void)conn->Close();
  }
  // Bodies that cannot be decoded at all, through cut JSON, bad Base64 or a bad percent escape,
  // are the client's error and give 400. A body that can be read but is no valid SDP gives 500
  // further down.
  for (const auto& [body, ct] :
       {std::pair{std::string("{"), std::string("application/json")},
        std::pair{std::string("data=!!"), std::string("application/x-www-form-urlencoded")},
        std::pair{std::string("data=%zz"), std::string("application/x-www-form-urlencoded")}}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Call("POST", "/api/webrtc?src=h264", ct, body).status, 400u);
  }
  EXPECT_EQ(Call("POST", "/api/webrtc?src=h264", "application/sdp", "not sdp").status, 500u);
  EXPECT_EQ(Call("POST", "/api/webrtc?src=none", "application/sdp", "v=0").status, 404u);
}

// A peer whose offer names no mids (older stacks): its sections go by the names the answer
// gives them, and the video it asked for reaches it.
TEST(WebRTCModule, OfferWithoutMidsPlays) {
  ASSERT_NE(RelayPort(), 0);
  std::string offer;
  auto conn = Offerer(offer, "recvonly");
  std::string bare;
  // Walks the offer line by line, keeping each line break; a last line without one runs to the end
  // of the text. The BUNDLE group goes along with the mids because it refers to them by name.
  for (size_t at = 0; at < offer.size();) {
    size_t end = offer.find("\r\n", at);
    end = end == std::string::npos ? offer.size() : end + 2;
    const std::string line = offer.substr(at, end - at);
    if (!line.starts_with("a=mid:") && !line.starts_with("a=group:BUNDLE")) bare += line;
    at = end;
  }
  ASSERT_EQ(bare.find("a=mid:"), std::string::npos);
  auto r = Call("POST", "/api/webrtc?src=h264", "application/sdp", bare);
  ASSERT_EQ(r.status, 201u) << r.body;
  // Port 0 in a media line is how an SDP answer refuses that section.
  EXPECT_EQ(r.body.find("m=video 0 "), std::string::npos) << "video refused:\n" << r.body;
  EXPECT_NE(r.body.find("a=sendonly"), std::string::npos) << r.body;
  ASSERT_TRUE(conn->SetAnswer(r.body).ok());
  auto stream = streams::New("nomids", {});
  ASSERT_TRUE(stream);
  // The stream has no source of its own, so packets can reach the counter through this connection
  // alone. That proves media flows, not just that the answer was accepted.
  stream->AddProducer(conn);
  auto counter = std::make_shared<Counter>();
  const Status st = test::Await(stream->AddConsumerAsync(counter));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(counter->WaitPackets(10, 20s));
  stream->RemoveConsumer(counter);
  (void)conn->Close();
}

TEST(WebRTCModule, WhipSessions) {
  ASSERT_NE(RelayPort(), 0);
  // A stream without sources, so each producer counted below is a publisher of this test.
  ASSERT_TRUE(streams::New("publish", {}));
  std::string offer;
  auto conn = Offerer(offer, "sendonly");
  auto r = Call("POST", "/api/webrtc?dst=publish", "application/sdp", offer);
  ASSERT_EQ(r.status, 201u) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/sdp");
  const std::string location = r.header.Get("Location");
  ASSERT_EQ(location.rfind("webrtc?id=", 0), 0u) << location;
  EXPECT_EQ(streams::Get("publish")->producers().size(), 1u);
  std::string offer2;
  auto conn2 = Offerer(offer2, "sendonly");
  auto r2 = Call("POST", "/api/webrtc?dst=publish", "application/sdp", offer2);
  ASSERT_EQ(r2.status, 201u);
  // Each publisher gets a session of its own: a second one neither replaces the first nor shares
  // its address.
  EXPECT_NE(r2.header.Get("Location"), location);
  EXPECT_EQ(streams::Get("publish")->producers().size(), 2u);

  // Takes the part behind "=", the id that the DELETE requests name. The second DELETE gives 404
  // because the session is already gone.
  const std::string id = location.substr(location.find('=') + 1);
  EXPECT_EQ(Call("DELETE", "/api/webrtc?id=" + id, "", "").status, 200u);
  EXPECT_EQ(Call("DELETE", "/api/webrtc?id=" + id, "", "").status, 404u);
  // The producer may leave the stream a little after the DELETE has been answered, so the count is
  // polled for up to ten seconds before it is checked.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (streams::Get("publish")->producers().size() > 1 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(streams::Get("publish")->producers().size(), 1u);

  // A request that names no session or stream gives 400, one that names an unknown stream 404. PUT
  // is refused with 405 even though its stream exists.
  const struct {
    const char* method;
    std::string path;
    unsigned status;
  } kCases[] = {{"DELETE", "/api/webrtc", 400},
                {"OPTIONS", "/api/webrtc", 204},
                {"PUT", "/api/webrtc?src=h264", 405},
                {"POST", "/api/webrtc", 400},
                {"POST", "/api/webrtc?dst=none", 404}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto a = Call(c.method, c.path, "", "");
    EXPECT_EQ(a.status, c.status);
    if (c.status == 204) {
      EXPECT_FALSE(a.header.Has("Access-Control-Allow-Origin"));
    }
  }
  (void)conn->Close();
  (void)conn2->Close();
}

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

TEST(WebRTCModule, WebSocketOfferForms) {
  // The context is not run anywhere, as the blocking socket calls below do not need it.
  boost::asio::io_context ioc;
  // The v1 form has the SDP as bare text in "value", while v2 has an object with type and SDP
  // there. A non-empty prefix marks a case that must fail, and it names the message type at fault.
  const struct {
    const char* name;
    std::function<nlohmann::json(const std::string& offer)> message;
    std::string reply_type;
    std::string error_prefix;
  } kCases[] = {
      {"v1",
       [](const std::string& o) {
         return nlohmann::json{{"type", "webrtc/offer"}, {"value", o}};
       },
       "webrtc/answer", ""},
      {"v2_no_ice_servers",
       [](const std::string& o) {
         return nlohmann::json{{"type", "webrtc"}, {"value", {{"type", "offer"}, {"sdp", o}}}};
       },
       "webrtc", ""},
      {"v2_empty_ice_servers",
       [](const std::string& o) {
         return nlohmann::json{
             {"type", "webrtc"},
             {"value", {{"type", "offer"}, {"sdp", o}, {"ice_servers", nlohmann::json::array()}}}};
       },
       "webrtc", ""},
      {"v1_not_text",
       [](const std::string&) {
         return nlohmann::json{{"type", "webrtc/offer"}, {"value", 5}};
       },
       "error", "webrtc/offer: "},
      {"v2_not_object",
       [](const std::string&) {
         return nlohmann::json{{"type", "webrtc"}, {"value", "x"}};
       },
       "error", "webrtc: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string offer;
    auto conn = Offerer(offer, "recvonly");
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), RelayPort()));
    ws.handshake("127.0.0.1", "/api/ws?src=h264");
    // A remote candidate before the offer is kept for the connection to come.
    ws.write(boost::asio::buffer(nlohmann::json{
        {"type", "webrtc/candidate"}, {"value", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}}
                                     .dump()));
    ws.write(boost::asio::buffer(c.message(offer).dump()));
    beast::flat_buffer buf;
    // Reads a single message, so the reply must come first; a candidate from the relay ahead of it
    // would fail the type check.
    ws.read(buf);
    auto reply = nlohmann::json::parse(beast::buffers_to_string(buf.data()));
    EXPECT_EQ(reply["type"], c.reply_type) << reply.dump();
    if (!c.error_prefix.empty()) {
      EXPECT_EQ(reply["value"].get<std::string>().rfind(c.error_prefix, 0), 0u) << reply.dump();
    } else if (c.reply_type == "webrtc") {
      // The answer has the shape of its offer: an object for v2, bare text for v1 in the branch
      // below.
      EXPECT_EQ(reply["value"]["type"], "answer");
      EXPECT_TRUE(conn->SetAnswer(reply["value"]["sdp"].get<std::string>()).ok());
    } else {
      EXPECT_TRUE(conn->SetAnswer(reply["value"].get<std::string>()).ok());
    }
    beast::error_code ec;
    // The overload with an error code is used, so a peer that is already gone does not make the
    // close throw.
    ws.close(websocket::close_code::normal, ec);
    (void)conn->Close();
  }
}

}  // namespace
}  // namespace vidaro::webrtc
