// A connection of the library around a real peer connection: roles from remote offers, the
// tracks it can and cannot make, and the PCM variants a sender turns into G.711.
#include "relay/pkg/webrtc/conn.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "app/log.h"

#include "relay/modules/webrtc/internal.h"
#include "relay/pkg/webrtc/api.h"
#include "support/log_capture.h"

namespace vidaro::webrtc {
namespace {

std::shared_ptr<Conn> NewLoopbackConn() {
  Filters f;
  f.Loopback = true;
  f.IPs = std::vector<std::string>{"127.0.0.1"};
  auto api = NewServerAPI("", "", &f);
  EXPECT_TRUE(api.ok());
  auto pc = (*api)->NewPeerConnection({});
  EXPECT_TRUE(pc.ok());
  return Conn::New(*pc);
}

std::string Offer(const std::string& sections) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
         "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
         "a=fingerprint:sha-256 "
         "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:"
         "DD:EE:FF\r\n"
         "a=setup:actpass\r\n" +
         sections;
}

std::string Video(const char* dir) {
  return std::string("m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=") + dir +
         "\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
}

std::string Audio(const char* dir) {
  return std::string("m=audio 9 UDP/TLS/RTP/SAVPF 8 0\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=") + dir +
         "\r\na=rtcp-mux\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n";
}

TEST(WebRTCConn, RoleOfAnHttpPeer) {
  const struct {
    const char* name;
    std::string sections;
    bool consumer;
  } kCases[] = {
      {"sends_video_only", Video("sendonly"), false},
      {"receives_video", Video("recvonly"), true},
      {"video_both_ways", Video("sendrecv"), true},
      {"receives_audio_sends_video", Video("sendonly") + Audio("recvonly"), false},
      {"receives_audio_only", Audio("recvonly"), true},
      {"nothing", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto conn = NewLoopbackConn();
    ASSERT_TRUE(conn->SetOffer(Offer(c.sections)).ok());
    EXPECT_EQ(IsConsumer(*conn), c.consumer);
    (void)conn->Close();
  }
}

TEST(WebRTCConn, MediasOfARemoteOfferAndTheirTracks) {
  auto conn = NewLoopbackConn();
  ASSERT_TRUE(conn->SetOffer(Offer(Video("sendonly") + Audio("recvonly"))).ok());
  auto medias = conn->GetMedias();
  ASSERT_EQ(medias.size(), 2u);
  EXPECT_EQ(medias[0]->Direction, "recvonly");   // the remote publishes video
  EXPECT_EQ(medias[1]->Direction, "sendonly");   // and listens to audio
  EXPECT_EQ(medias[1]->Codecs.size(), 2u + 4u);  // PCMA, PCMU and the four variants
  EXPECT_EQ(conn->GetMedias()[1]->Codecs.size(), 6u);

  conn->Mode = static_cast<uint8_t>(core::Mode::kPassiveConsumer);
  // A viewer that also sends: a codec the stack can be told about gives a receiver, one it
  // cannot name is an error for that media only.
  auto jpeg = std::make_shared<core::Codec>();
  jpeg->Name = "JPEG";
  EXPECT_FALSE(conn->GetTrack(medias[0], jpeg).ok());
  auto r1 = conn->GetTrack(medias[0], medias[0]->Codecs[0]);
  ASSERT_TRUE(r1.ok());
  auto r2 = conn->GetTrack(medias[0], medias[0]->Codecs[0]);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r1, *r2);                                                 // one receiver per codec
  EXPECT_FALSE(conn->GetTrack(medias[1], medias[1]->Codecs[0]).ok());  // not sent by the remote

  // The relay sends PCM of any rate as 8 kHz A-law.
  const auto l16 = medias[1]->Codecs[4];
  ASSERT_EQ(l16->Name, "L16");
  auto src = std::make_shared<core::Codec>();
  src->Name = "L16";
  src->ClockRate = 16000;
  auto source = core::NewReceiver(medias[1], src);
  ASSERT_TRUE(conn->AddTrack(medias[1], l16, source).ok());
  EXPECT_EQ(l16->Name, "PCMA");
  EXPECT_EQ(l16->ClockRate, 8000u);
  ASSERT_EQ(conn->GetSenders().size(), 1u);
  // A media without a local track: no sender.
  auto other = medias[1]->Clone();
  other->ID = "9";
  EXPECT_EQ(conn->AddTrack(other, other->Codecs[0], source).error().text(),
            "webrtc: can't get track");
  (void)conn->Close();
}

// The answer names only what the relay sends in each media, not every codec it could: a peer
// that takes the first answered codec (another relay does) must not wait for one that never
// comes.
TEST(WebRTCConn, AnswerNamesTheCodecEachSenderSends) {
  auto conn = NewLoopbackConn();
  const std::string sections =
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n"
      "a=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
      "a=rtpmap:97 H264/90000\r\n"
      "a=fmtp:97 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 0 8\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=recvonly\r\n"
      "a=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
      "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n";
  ASSERT_TRUE(conn->SetOffer(Offer(sections)).ok());
  conn->Mode = static_cast<uint8_t>(core::Mode::kPassiveConsumer);
  auto medias = conn->GetMedias();
  ASSERT_EQ(medias.size(), 2u);
  const struct {
    size_t media;
    const char* name;
    std::string fmtp;
    std::string m_line;
  } kCases[] = {
      {0, "H264", "packetization-mode=1;profile-level-id=42e01f",
       "m=video 9 UDP/TLS/RTP/SAVPF 97\r\n"},
      {1, "PCMA", "", "m=audio 9 UDP/TLS/RTP/SAVPF 8\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    core::CodecPtr wanted;
    for (const auto& codec : medias[c.media]->Codecs) {
      if (codec->Name == c.name && codec->FmtpLine.find(c.fmtp) != std::string::npos) {
        wanted = codec;
        break;
      }
    }
    ASSERT_TRUE(wanted);
    auto src = std::make_shared<core::Codec>();
    src->Name = c.name;
    src->ClockRate = wanted->ClockRate;
    src->FmtpLine = wanted->FmtpLine;
    src->PayloadType = 96;
    auto source = core::NewReceiver(medias[c.media], src);
    ASSERT_TRUE(conn->AddTrack(medias[c.media], wanted, source).ok());
  }
  auto answer = conn->GetAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  for (const auto& c : kCases) {
    EXPECT_NE(answer->find(c.m_line), std::string::npos) << c.name << " in\n" << *answer;
  }
  (void)conn->Close();
}

}  // namespace
}  // namespace vidaro::webrtc

namespace vidaro::webrtc {
namespace {

// A TCP listener on 127.0.0.1 holding an ephemeral port.
struct Taken {
  Taken() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Taken() { close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(WebRTCPortProbe, MovesPastATakenPortAndSaysSo) {
  auto lines = std::make_shared<tiltara::testing::LogCapture>();
  tiltara::app::SetLogWriter(lines);
  Taken taken;
  const std::string got = GetAvailableListenAddr("127.0.0.1:" + std::to_string(taken.port));
  const int next = std::stoi(got.substr(got.rfind(':') + 1));
  EXPECT_GT(next, taken.port);
  EXPECT_EQ(got.substr(0, got.rfind(':')), "127.0.0.1");
  EXPECT_TRUE(lines->Has("端口 " + std::to_string(taken.port) + " 不可用: "));
  EXPECT_TRUE(lines->Has("端口 " + std::to_string(taken.port) + " 不可用，已自动切换到端口 " +
                         std::to_string(next)));
  // A free port stays.
  const std::string same = GetAvailableListenAddr(got);
  EXPECT_EQ(same, got);
  EXPECT_TRUE(lines->Has("端口 " + std::to_string(next) + " 可用，将使用此端口"));
  // A port past the top goes on at 1024.
  EXPECT_FALSE(GetAvailableListenAddr("127.0.0.1:65536").empty());
  EXPECT_TRUE(lines->Has("端口 1024"));
  tiltara::app::SetLogWriter(nullptr);
}

}  // namespace
}  // namespace vidaro::webrtc
