// The RTSP server's request table against a socket that speaks raw RTSP text, and its helpers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "relay/core/registry.h"
#include "relay/modules/app/app.h"
#include "relay/modules/exec/path_waiters.h"
#include "relay/modules/rtsp/listen_probe.h"
#include "relay/modules/rtsp/medias.h"
#include "relay/modules/rtsp/rtsp.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "tests/unit/relay/streams/test_source.h"

namespace vidaro::rtsp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A player or publisher written by hand: what it sends is exactly what the test says.
class RawPeer {
 public:
  explicit RawPeer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawPeer() { ::close(fd_); }
  bool connected() const { return connected_; }

  void Send(const std::string& text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Sends a request with the next CSeq and returns the answer ("" when the server closed).
  std::string Ask(const std::string& method, const std::string& url, std::string headers = "",
                  const std::string& body = "") {
    if (!body.empty()) headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    Send(method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers +
         "\r\n" + body);
    return ReadMessage();
  }
  // One message: header block and body.
  std::string ReadMessage(std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (size_t end = in_.find("\r\n\r\n"); end != std::string::npos) {
        size_t body = 0;
        std::smatch m;
        std::string head = in_.substr(0, end);
        if (std::regex_search(head, m, std::regex("Content-Length: *(\\d+)", std::regex::icase))) {
          body = std::stoul(m[1]);
        }
        if (in_.size() >= end + 4 + body) {
          std::string msg = in_.substr(0, end + 4 + body);
          in_.erase(0, msg.size());
          return msg;
        }
      }
      if (!Fill(deadline)) return "";
    }
  }
  // The channel of the next interleaved frame, -1 when none arrives in time.
  int ReadFrameChannel(std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (in_.size() >= 4 && in_[0] == '$') {
        const size_t len = (static_cast<uint8_t>(in_[2]) << 8) | static_cast<uint8_t>(in_[3]);
        if (in_.size() >= 4 + len) {
          const int channel = static_cast<uint8_t>(in_[1]);
          in_.erase(0, 4 + len);
          return channel;
        }
      } else if (!in_.empty() && in_[0] != '$') {
        return -2;  // not a frame
      }
      if (!Fill(deadline)) return -1;
    }
  }
  // True when the server closes the connection before the deadline, sending nothing more.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c[4096];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n <= 0) return in_.empty();
      in_.append(c, static_cast<size_t>(n));
    }
    return false;
  }

 private:
  bool Fill(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c[65536];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n <= 0) return false;
      in_.append(c, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  int fd_ = -1;
  bool connected_ = false;
  int cseq_ = 0;
  std::string in_;
};

std::string StatusLine(const std::string& msg) { return msg.substr(0, msg.find("\r\n")); }

std::string HeaderOf(const std::string& msg, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(msg, m, std::regex("\r\n" + name + ": *([^\r]*)", std::regex::icase))) {
    return "";
  }
  return m[1];
}

class Server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sources_ = new streams::testing::Sources();
    for (const char* name : {"a", "u"}) sources_->Add(name)->codec = name[0] == 'a' ? "PCMA" : "PCMU";
    registry_ = new core::Registry();
    sources_->Register(*registry_);
    streams::Init(*registry_);
    RTSPSettings s;
    s.Listen = "127.0.0.1:0";
    SetSettings(s);
    Init(*registry_);
    registry_->Seal();
    port_ = std::stoi(ServerPort());
    streams::New("cam", {"test:a", "test:u"});
  }

  std::string Url(const std::string& path) {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
  }

  static inline streams::testing::Sources* sources_ = nullptr;
  static inline core::Registry* registry_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(Server, OptionsListsTheMethods) {
  RawPeer p(port_);
  ASSERT_TRUE(p.connected());
  std::string res = p.Ask("OPTIONS", Url("/cam"));
  EXPECT_EQ(StatusLine(res), "RTSP/1.0 200 OK");
  EXPECT_EQ(HeaderOf(res, "Public"), "OPTIONS, SETUP, TEARDOWN, DESCRIBE, PLAY, PAUSE, ANNOUNCE, RECORD");
  EXPECT_EQ(HeaderOf(res, "Cseq"), "1");
}

TEST_F(Server, PlayerGetsOnlyTheTrackItSetUp) {
  RawPeer p(port_);
  std::string res = p.Ask("DESCRIBE", Url("/cam?audio=PCMA&audio=PCMU"));
  ASSERT_EQ(StatusLine(res), "RTSP/1.0 200 OK") << res;
  EXPECT_EQ(HeaderOf(res, "Content-Type"), "application/sdp");
  EXPECT_NE(res.find("a=control:trackID=0"), std::string::npos) << res;
  EXPECT_NE(res.find("a=control:trackID=1"), std::string::npos) << res;

  res = p.Ask("SETUP", Url("/cam/trackID=0"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  ASSERT_EQ(StatusLine(res), "RTSP/1.0 200 OK") << res;
  EXPECT_EQ(HeaderOf(res, "Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
  const std::string session = HeaderOf(res, "Session");
  EXPECT_TRUE(std::regex_match(session, std::regex("\\d{8};timeout=60"))) << session;

  res = p.Ask("PLAY", Url("/cam"), "Session: " + session.substr(0, 8) + "\r\n");
  ASSERT_EQ(StatusLine(res), "RTSP/1.0 200 OK") << res;
  for (int i = 0; i < 20; i++) {
    int channel = p.ReadFrameChannel();
    ASSERT_EQ(channel, 0) << "frame " << i;
  }
}

TEST_F(Server, RefusalsTable) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* headers;
    const char* body;
    const char* status;  // "" = no answer, the connection closes
    bool stays_open;
  };
  const Case cases[] = {
      {"udp transport", "SETUP", "/cam/trackID=0", "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n",
       "", "RTSP/1.0 461 Unsupported transport", true},
      {"unknown stream", "DESCRIBE", "/nothing", "", "", "RTSP/1.0 404 Not Found", false},
      {"method outside the table", "GET_PARAMETER", "/cam", "", "", "", false},
      {"announce without sdp", "ANNOUNCE", "/cam", "Content-Type: text/plain\r\n", "v=0\r\n", "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p(port_);
    std::string res = p.Ask(c.method, Url(c.path), c.headers, c.body);
    EXPECT_EQ(StatusLine(res), c.status) << res;
    if (c.stays_open) {
      EXPECT_EQ(StatusLine(p.Ask("OPTIONS", Url("/cam"))), "RTSP/1.0 200 OK");
    } else {
      EXPECT_TRUE(p.ClosedWithin(3s));
    }
  }
}

TEST_F(Server, BadTrackNumberIsABadRequest) {
  for (const char* path : {"/cam/trackID=2", "/cam/trackID=x", "/cam"}) {
    SCOPED_TRACE(path);
    RawPeer p(port_);
    ASSERT_EQ(StatusLine(p.Ask("DESCRIBE", Url("/cam?audio=PCMA&audio=PCMU"))), "RTSP/1.0 200 OK");
    std::string res = p.Ask("SETUP", Url(path), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    EXPECT_EQ(StatusLine(res), "RTSP/1.0 400 Bad Request");
    EXPECT_FALSE(HeaderOf(res, "Session").empty());
  }
}

// Each DESCRIBE replaces what the one before attached: the same tracks every time, one consumer,
// and none once the player leaves.
TEST_F(Server, RepeatedDescribeReplacesTheEarlierOne) {
  auto stream = streams::Get("cam");
  ASSERT_TRUE(stream);
  auto consumers = [&] { return stream->ToJSON()["consumers"].size(); };
  {
    RawPeer p(port_);
    for (int i = 0; i < 3; i++) {
      SCOPED_TRACE("DESCRIBE " + std::to_string(i + 1));
      std::string res = p.Ask("DESCRIBE", Url("/cam?audio=PCMA&audio=PCMU"));
      ASSERT_EQ(StatusLine(res), "RTSP/1.0 200 OK") << res;
      size_t tracks = 0;
      for (size_t at = 0; (at = res.find("m=audio", at)) != std::string::npos; at++) tracks++;
      EXPECT_EQ(tracks, 2u) << res;
      EXPECT_EQ(consumers(), 1u);
    }
  }
  const auto end = Clock::now() + 5s;
  while (consumers() != 0 && Clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(consumers(), 0u) << "the player left";
}

const char* kSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=pub\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:streamid=0\r\n";

// An RTP packet of payload type 8 on channel 0.
std::string RtpFrame(uint16_t seq) {
  std::string rtp = {char(0x80), char(8), char(seq >> 8), char(seq & 0xFF), 0, 0, 0, 0, 0, 0, 0, 1};
  rtp += std::string(160, char(0xD5));
  return std::string("$") + char(0) + char(rtp.size() >> 8) + char(rtp.size() & 0xFF) + rtp;
}

TEST_F(Server, PublisherFeedsItsStreamAndLeavesWhenSilent) {
  auto stream = streams::New("pub", {});
  RawPeer p(port_);
  ASSERT_EQ(StatusLine(p.Ask("ANNOUNCE", Url("/pub?timeout=1"), "Content-Type: application/sdp\r\n",
                             kSdp)),
            "RTSP/1.0 200 OK");
  ASSERT_EQ(StatusLine(p.Ask("SETUP", Url("/pub/streamid=0"),
                             "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n")),
            "RTSP/1.0 200 OK");
  ASSERT_EQ(StatusLine(p.Ask("RECORD", Url("/pub"))), "RTSP/1.0 200 OK");
  ASSERT_EQ(stream->producers().size(), 1u);
  for (uint16_t i = 0; i < 5; i++) p.Send(RtpFrame(i));
  // Silent for longer than its time-out: disconnected and gone from the stream.
  EXPECT_TRUE(p.ClosedWithin(5s));
  for (int i = 0; i < 50 && !stream->producers().empty(); i++) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(stream->producers().empty());
}

TEST_F(Server, AnnounceForNoStreamIsAnsweredThenClosed) {
  RawPeer p(port_);
  EXPECT_EQ(StatusLine(p.Ask("ANNOUNCE", Url("/nobody"), "Content-Type: application/sdp\r\n", kSdp)),
            "RTSP/1.0 200 OK");
  EXPECT_EQ(StatusLine(p.Ask("SETUP", Url("/nobody/streamid=0"),
                             "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n")),
            "RTSP/1.0 200 OK");
  EXPECT_EQ(StatusLine(p.Ask("RECORD", Url("/nobody"))), "RTSP/1.0 200 OK");
  EXPECT_TRUE(p.ClosedWithin(3s));
}

TEST(RtspProbe, TakenPortMovesToTheNext) {
  // A port that is taken, with the one after it free.
  for (int attempt = 0; attempt < 20; attempt++) {
    auto first = GetAvailableListenAddr("127.0.0.1:0");
    ASSERT_TRUE(first.acceptor);
    const int taken = std::stoi(first.port);
    if (taken >= 65535) continue;
    auto next = GetAvailableListenAddr("127.0.0.1:" + std::to_string(taken));
    ASSERT_TRUE(next.acceptor);
    if (next.port != std::to_string(taken + 1)) continue;  // someone else had it
    EXPECT_EQ(next.address, "127.0.0.1:" + std::to_string(taken + 1));
    return;
  }
  FAIL() << "no taken port with a free one after it";
}

TEST(RtspProbe, PortThatIsNotANumberReadsAs8554) {
  auto probed = GetAvailableListenAddr("127.0.0.1:x");
  ASSERT_FALSE(probed.port.empty());
  EXPECT_GE(std::stoi(probed.port), 8554);
  EXPECT_LT(std::stoi(probed.port), 8654);
}

TEST(RtspMedias, QueryTable) {
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"mp4", {"video, sendonly, H264, H265", "audio, sendonly, MPEG4-GENERIC"}},
      {"mp4=0&video=H264", {"video, sendonly, H264, H265", "audio, sendonly, MPEG4-GENERIC"}},
      {"video=H264&audio=PCMA,PCMU", {"audio, sendonly, PCMA, PCMU", "video, sendonly, H264"}},
      {"source=x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto q = ParseUrlQuery(c.query);
    ASSERT_TRUE(q.ok());
    std::vector<std::string> got;
    for (const auto& m : ParseQuery(*q)) got.push_back(m->String());
    EXPECT_EQ(got, c.want);
  }
}

TEST(RtspMedias, DefaultCopiesAreDeep) {
  core::Medias base = ParseQuery(*ParseUrlQuery("video&audio"));
  core::Medias copy = DeepCopy(base);
  copy[0]->Codecs[0]->PayloadType = 99;
  copy[0]->ID = "SETUP";
  EXPECT_NE(base[0]->Codecs[0]->PayloadType, 99);
  EXPECT_TRUE(base[0]->ID.empty());
}

TEST(ExecPathWaiters, OneConnectionPerWaiter) {
  using Waiters = exec::PathWaiters<std::shared_ptr<int>>;
  Waiters w;
  EXPECT_FALSE(w.Offer("/a", std::make_shared<int>(1)));  // nobody waits
  auto slot = w.Add("/a");
  EXPECT_TRUE(w.Offer("/a", std::make_shared<int>(2)));
  EXPECT_FALSE(w.Offer("/a", std::make_shared<int>(3)));  // the one slot is full
  auto got = slot->Wait(Clock::now() + 1s, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 2);
  // A newer waiter on the same path keeps its entry when the older one leaves.
  auto newer = w.Add("/a");
  w.Remove("/a", slot);
  EXPECT_TRUE(w.Has("/a"));
  w.Remove("/a", newer);
  EXPECT_FALSE(w.Has("/a"));
}

TEST(ExecPathWaiters, WaitEndsWhenTheProgramEnds) {
  exec::PathWaiters<std::shared_ptr<int>> w;
  auto slot = w.Add("/b");
  const auto start = Clock::now();
  EXPECT_FALSE(slot->Wait(start + 10s, [] { return true; }));
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace vidaro::rtsp
