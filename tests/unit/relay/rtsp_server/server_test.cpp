// The RTSP server's request table against a socket that speaks raw RTSP text, and its helpers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/log.h"
#include "relay/core/net.h"
#include "relay/core/registry.h"
#include "relay/modules/api/api.h"
#include "relay/modules/app/app.h"
#include "relay/modules/exec/path_waiters.h"
#include "relay/modules/rtsp/listen_probe.h"
#include "relay/modules/rtsp/medias.h"
#include "relay/modules/rtsp/rtsp.h"
#include "relay/modules/rtsp/trace.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "support/log_capture.h"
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
        // Found without std::regex, whose locale use races when peers read on several threads.
        size_t body = 0;
        std::string head = in_.substr(0, end);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        if (size_t at = head.find("content-length:"); at != std::string::npos) {
          at += 15;
          while (at < head.size() && head[at] == ' ') at++;
          while (at < head.size() && std::isdigit(static_cast<unsigned char>(head[at]))) {
            body = body * 10 + static_cast<size_t>(head[at++] - '0');
          }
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
          last_marker_ = len >= 2 && (static_cast<uint8_t>(in_[5]) & 0x80) != 0;
          in_.erase(0, 4 + len);
          return channel;
        }
      } else if (!in_.empty() && in_[0] != '$') {
        return -2;  // not a frame
      }
      if (!Fill(deadline)) return -1;
    }
  }
  // The marker bit of the RTP packet in the frame read last.
  bool last_marker() const { return last_marker_; }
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
  bool last_marker_ = false;
  int cseq_ = 0;
  std::string in_;
};

using tiltara::testing::LogCapture;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

std::string StatusLine(const std::string& msg) { return msg.substr(0, msg.find("\r\n")); }

std::string HeaderOf(const std::string& msg, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(msg, m, std::regex("\r\n" + name + ": *([^\r]*)", std::regex::icase))) {
    return "";
  }
  return m[1];
}

// One media line of 100,000 formats and 160,000 attribute lines, 1,000,060 bytes in all.
std::string HeavySdp() {
  std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 0 RTP/AVP";
  for (int i = 0; i < 100000; i++) s += " 96";
  s += "\r\n";
  for (int i = 0; i < 159999; i++) s += "a=x\n";
  s += "a=" + std::string(1000060 - s.size() - 3, 'y') + "\n";
  return s;
}

class Server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sources_ = new streams::testing::Sources();
    for (const char* name : {"a", "u"}) sources_->Add(name)->codec = name[0] == 'a' ? "PCMA" : "PCMU";
    registry_ = new core::Registry();
    sources_->Register(*registry_);
    api::SetListen("127.0.0.1:0");
    api::Init(*registry_);
    streams::Init(*registry_);
    RTSPSettings s;
    s.Listen = "127.0.0.1:0";
    SetSettings(s);
    Init(*registry_);
    api::Serve(*registry_);
    port_ = std::stoi(ServerPort());
    const std::string api = api::ListenAddr();
    api_port_ = std::stoi(api.substr(api.rfind(':') + 1));
    streams::New("cam", {"test:a", "test:u"});
  }

  std::string Url(const std::string& path) {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
  }

  static inline streams::testing::Sources* sources_ = nullptr;
  static inline core::Registry* registry_ = nullptr;
  static inline int port_ = 0;
  static inline int api_port_ = 0;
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
    std::string body;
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
      {"announce of 100000 formats", "ANNOUNCE", "/cam", "Content-Type: application/sdp\r\n",
       HeavySdp(), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p(port_);
    std::string res = p.Ask(c.method, Url(c.path), c.headers, c.body);
    EXPECT_EQ(StatusLine(res), c.status) << res;
    if (c.stays_open) {
      EXPECT_EQ(StatusLine(p.Ask("OPTIONS", Url("/cam"))), "RTSP/1.0 200 OK");
    } else {
      // A bound for a connection left open, not a speed: reading and refusing the megabyte of
      // SDP takes seconds under ThreadSanitizer on a busy machine.
      EXPECT_TRUE(p.ClosedWithin(45s));
    }
  }
}

// Players write a name as URLs do, percent-encoded (VLC always so).
TEST_F(Server, PercentEncodedNamesAreDecoded) {
  streams::New("Front door", {"test:a"});
  streams::New("\xE6\x91\x84\xE5\x83\x8F\xE6\x9C\xBA", {"test:a"});  // "camera" in Chinese
  streams::New("a%20b", {"test:a"});
  struct Case {
    const char* path;
    const char* status;
  };
  const Case kCases[] = {
      {"/Front%20door", "RTSP/1.0 200 OK"},
      {"/%E6%91%84%E5%83%8F%E6%9C%BA", "RTSP/1.0 200 OK"},
      {"/%e6%91%84%e5%83%8f%e6%9c%ba", "RTSP/1.0 200 OK"},
      {"/\xE6\x91\x84\xE5\x83\x8F\xE6\x9C\xBA", "RTSP/1.0 200 OK"},
      {"/a%2520b", "RTSP/1.0 200 OK"},  // an encoded "%" names the stream "a%20b"
      {"/Front%2520door", "RTSP/1.0 404 Not Found"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    RawPeer p(port_);
    EXPECT_EQ(StatusLine(p.Ask("DESCRIBE", Url(c.path))), c.status);
  }
}

// An address with a bad percent escape is answered 400 with its CSeq, and the request behind
// it on the connection is answered as usual. A name that decodes to bytes that are no UTF-8
// reaches the text log escaped.
TEST_F(Server, BadEscapeIsABadRequestAndTheConnectionGoesOn) {
  auto log = std::make_shared<LogCapture>();
  tiltara::app::SetLogWriter(log);
  for (const char* path : {"/bad%zz", "/bad%", "/bad%4", "/%E6%91"}) {
    SCOPED_TRACE(path);
    RawPeer p(port_);
    p.Send("DESCRIBE " + Url(path) + " RTSP/1.0\r\nCSeq: 7\r\n\r\nOPTIONS " + Url("/cam") +
           " RTSP/1.0\r\nCSeq: 8\r\n\r\n");
    const std::string bad = p.ReadMessage();
    const bool decodes = std::string(path) == "/%E6%91";
    EXPECT_EQ(StatusLine(bad), decodes ? "RTSP/1.0 404 Not Found" : "RTSP/1.0 400 Bad Request")
        << bad;
    EXPECT_EQ(HeaderOf(bad, "Cseq"), "7");
    if (decodes) continue;  // after a 404 the connection ends
    const std::string next = p.ReadMessage();
    EXPECT_EQ(StatusLine(next), "RTSP/1.0 200 OK") << next;
    EXPECT_EQ(HeaderOf(next, "Cseq"), "8");
    EXPECT_EQ(StatusLine(p.Ask("DESCRIBE", Url("/cam"))), "RTSP/1.0 200 OK");
  }
  EXPECT_TRUE(log->WaitFor("[RTSP] 解析流名称: \\xE6\\x91\n")) << log->Text();
  tiltara::app::SetLogWriter(nullptr);
}

// A path whose name decodes to line ends ("%0A", "%0D", "%00") is one line of the text log
// still: it cannot write a line that looks like the program's own.
TEST_F(Server, ANameCannotForgeALineOfTheTextLog) {
  auto log = std::make_shared<LogCapture>();
  tiltara::app::SetLogWriter(log);
  RawPeer p(port_);
  p.Send("DESCRIBE " + Url("/x%0A2001/01/01%2000:00:00%20fake.cpp:1:%20FORGED%0D%00%1B") +
         " RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  EXPECT_EQ(StatusLine(p.ReadMessage()), "RTSP/1.0 404 Not Found");
  const std::string shown =
      "[RTSP] 解析流名称: x\\x0A2001/01/01 00:00:00 fake.cpp:1: FORGED\\x0D\\x00\\x1B\n";
  EXPECT_TRUE(log->WaitFor(shown)) << log->Text();
  tiltara::app::SetLogWriter(nullptr);
  for (const std::string& line : log->Lines()) {
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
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

// A path that names no stream, and that no source waits on, is refused before its
// description is read; a path a source waits on takes the publisher.
TEST_F(Server, AnnounceForNoStreamIsRefusedAtOnce) {
  HandlePublishPath([](const std::string& path) { return path == "/waited"; });
  {
    RawPeer p(port_);
    EXPECT_EQ(StatusLine(p.Ask("ANNOUNCE", Url("/nobody"), "Content-Type: application/sdp\r\n",
                               HeavySdp())),
              "RTSP/1.0 404 Not Found");
    EXPECT_TRUE(p.ClosedWithin(3s));
  }
  RawPeer p(port_);
  EXPECT_EQ(StatusLine(p.Ask("ANNOUNCE", Url("/waited"), "Content-Type: application/sdp\r\n", kSdp)),
            "RTSP/1.0 200 OK");
}

// Eight publishers with the largest description let in, at once, to a stream and to no stream:
// the API goes on answering while they are dealt with.
TEST_F(Server, ApiAnswersWhileHeavyAnnouncesArrive) {
  const std::string sdp = HeavySdp();
  std::atomic<int> sent{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < 8; i++) {
    peers.emplace_back([&, i] {
      RawPeer p(port_);
      p.Send("ANNOUNCE " + Url(i % 2 ? "/cam" : "/missing") +
             " RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: " +
             std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
      sent++;
      (void)p.ReadMessage(30s);
    });
  }
  const auto deadline = Clock::now() + 10s;
  while (sent < 8 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  RawPeer http(api_port_);
  http.Send("GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(http.ReadMessage(20s)), "HTTP/1.1 200 OK");
  for (auto& t : peers) t.join();
}

// A track whose codec the relay does not know keeps the kind of its media.
TEST_F(Server, AnnouncedLatmAudioIsDescribedAsAudio) {
  auto stream = streams::New("latm", {});
  RawPeer pub(port_);
  const std::string sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=pub\r\nt=0 0\r\n"
      "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 MP4A-LATM/44100/2\r\n"
      "a=fmtp:96 cpresent=0;config=400024203fc0\r\na=control:streamid=0\r\n";
  ASSERT_EQ(StatusLine(pub.Ask("ANNOUNCE", Url("/latm"), "Content-Type: application/sdp\r\n", sdp)),
            "RTSP/1.0 200 OK");
  RawPeer player(port_);
  std::string res = player.Ask("DESCRIBE", Url("/latm"));
  ASSERT_EQ(StatusLine(res), "RTSP/1.0 200 OK") << res;
  EXPECT_NE(res.find("\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 MP4A-LATM/44100/2\r\n"),
            std::string::npos)
      << res;
}

// An RTP packet of payload type 96 on channel 0: one H.264 unit (a non-key slice) of n bytes.
std::string H264Frame(uint16_t seq, size_t n) {
  std::string rtp = {char(0x80), char(0x80 | 96), char(seq >> 8), char(seq & 0xFF), 0, 0, 0, 0,
                     0, 0, 0, 1};
  rtp += char(0x41);
  rtp += std::string(n - 1, char(0x11));
  return std::string("$") + char(0) + char(rtp.size() >> 8) + char(rtp.size() & 0xFF) + rtp;
}

// A player asking for tiny packets gets packets of the smallest size served instead.
TEST_F(Server, TinyPacketSizeIsRaised) {
  auto stream = streams::New("h264pub", {});
  RawPeer pub(port_);
  const std::string sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=pub\r\nt=0 0\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==\r\n"
      "a=control:streamid=0\r\n";
  ASSERT_EQ(StatusLine(pub.Ask("ANNOUNCE", Url("/h264pub"), "Content-Type: application/sdp\r\n", sdp)),
            "RTSP/1.0 200 OK");
  ASSERT_EQ(StatusLine(pub.Ask("SETUP", Url("/h264pub/streamid=0"),
                               "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n")),
            "RTSP/1.0 200 OK");
  ASSERT_EQ(StatusLine(pub.Ask("RECORD", Url("/h264pub"))), "RTSP/1.0 200 OK");

  RawPeer player(port_);
  ASSERT_EQ(StatusLine(player.Ask("DESCRIBE", Url("/h264pub?video&pkt_size=15"))), "RTSP/1.0 200 OK");
  std::string res = player.Ask("SETUP", Url("/h264pub/trackID=0"),
                               "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  ASSERT_EQ(StatusLine(res), "RTSP/1.0 200 OK") << res;
  ASSERT_EQ(StatusLine(player.Ask("PLAY", Url("/h264pub"))), "RTSP/1.0 200 OK");
  // Units keep coming, as from a camera; the packets of one whole unit are counted. 2000
  // bytes in 3-byte pieces would be 667 packets.
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    for (uint16_t seq = 1; !stop && seq < 400; seq++) {
      pub.Send(H264Frame(seq, 2000));
      std::this_thread::sleep_for(20ms);
    }
  });
  int packets = 0;
  for (bool in_unit = false; packets < 1000;) {
    const int channel = player.ReadFrameChannel();
    if (channel != 0) break;
    if (in_unit) packets++;
    if (player.last_marker()) {
      if (in_unit) break;
      in_unit = true;  // the next packet begins a whole unit
    }
  }
  stop = true;
  feed.join();
  EXPECT_GT(packets, 0);
  EXPECT_LE(packets, 4);
}

// The password of the address and those of the addresses in its options stay out of the text
// log; the source line is written once.
TEST_F(Server, PullLinesMaskEveryPassword) {
  auto log = std::make_shared<LogCapture>();
  tiltara::app::SetLogWriter(log);
  auto prod = streams::GetProducer(
      "rtsp://admin:Secret222@127.0.0.1:9/x#transport=ws://wsuser:WsSecret333@127.0.0.1:9/ws");
  tiltara::app::SetLogWriter(nullptr);
  EXPECT_FALSE(prod.ok());
  const std::string text = log->Text();
  EXPECT_EQ(text.find("Secret222"), std::string::npos) << text;
  EXPECT_EQ(text.find("WsSecret333"), std::string::npos) << text;
  EXPECT_NE(text.find("ws://wsuser:***@127.0.0.1:9/ws"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "开始处理RTSP连接"), 1u) << text;
}

// The trace lines of a pull, secrets masked; nothing is listened for below trace level.
TEST(RtspTrace, ClientLines) {
  EXPECT_FALSE(TraceListener(app::Logger(app::Level::kDebug), "client", true));
  auto trace = TraceListener(app::Logger(app::Level::kTrace), "client", true);
  ASSERT_TRUE(trace);
  app::MemoryLog().Reset();
  tcp::Request req;
  req.Method = "DESCRIBE";
  req.URL = *tcp::ParseUrl("rtsp://admin:Secret222@127.0.0.1:9/x#transport=ws://u:WsSecret333@h/ws");
  req.Proto = "RTSP/1.0";
  req.header.Set("Authorization", "Basic c2VjcmV0");
  trace(req);
  tcp::Response res;
  res.Proto = "RTSP/1.0";
  res.Status = "200 OK";
  trace(res);
  trace(std::string("RTSP reconnect"));
  const std::string ring = app::MemoryLog().Contents();
  EXPECT_NE(ring.find("[rtsp] client request:\\nDESCRIBE rtsp://admin:***@127.0.0.1:9/x"),
            std::string::npos) << ring;
  EXPECT_NE(ring.find("[rtsp] client response:\\nRTSP/1.0 200 OK"), std::string::npos) << ring;
  EXPECT_NE(ring.find("[rtsp] client msg: RTSP reconnect"), std::string::npos) << ring;
  for (const char* secret : {"Secret222", "WsSecret333", "c2VjcmV0"}) {
    EXPECT_EQ(ring.find(secret), std::string::npos) << secret;
  }
}

// Out of descriptors, the server cannot accept for a while; once they are back, it answers.
// The peers are in a child process, which keeps descriptors of its own.
TEST_F(Server, AcceptGoesOnAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens descriptors of its own (to probe memory, to report), so a
  // process with none left cannot run under them; the plain build runs this test.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime would take";
#endif
  // Connections on every I/O thread first, so that each has what it needs before the limit.
  for (size_t i = 0; i < 2 * core::IoThreadCount(); i++) {
    RawPeer p(port_);
    ASSERT_EQ(StatusLine(p.Ask("OPTIONS", Url("/cam"))), "RTSP/1.0 200 OK");
  }
  auto log = std::make_shared<LogCapture>();
  tiltara::app::SetLogWriter(log);
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // No descriptor left here: the lowest free one is the limit.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit none = old;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only calls that are safe after fork: connect, then wait until the parent lets go.
    ::setrlimit(RLIMIT_NOFILE, &old);
    ::close(hold[1]);
    for (int i = 0; i < 8; i++) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd >= 0) ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    char c;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  const bool failed = child > 0 && log->WaitFor("[rtsp] 接受连接时出错: Too many open files");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ::close(hold[0]);
  ::close(hold[1]);
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(failed) << log->Text();
  // Connections that waited are taken now; a new one is answered.
  RawPeer p(port_);
  EXPECT_EQ(StatusLine(p.Ask("OPTIONS", Url("/cam"))), "RTSP/1.0 200 OK");
  tiltara::app::SetLogWriter(nullptr);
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
