// A client is gone when its connection ends, never because it sent more: raw clients on
// loopback that pipeline requests during long answers (HTTP probes and streams, an RTSP
// DESCRIBE), send more than the relay keeps for them, or queue WebSocket messages behind a
// handler that waits for a silent source, then leave. And what one WebSocket client may make
// the relay hold is bounded (close 1009), while a healthy viewer goes on receiving.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load/camera.h"
#include "load/counts.h"
#include "relay/modules/exec/exec.h"
#include "relay/modules/rtsp/rtsp.h"

namespace vidaro::client_watch {

using namespace std::chrono_literals;
using load::WaitFor;

std::atomic<int> slow_dials{0};

// The relay once per process: the load camera "cam", "slow:" (a camera whose dial takes 2 s),
// "silent:N" (`sleep N`, which never writes a byte) and the RTSP server.
uint16_t Relay() {
  static const uint16_t port = load::ServeCamera([](core::Registry& r) {
    rtsp::RTSPSettings settings;
    settings.Listen = "127.0.0.1:0";
    rtsp::SetSettings(settings);
    rtsp::Init(r);
    exec::Init(r);
    r.RedirectScheme("silent", [](const std::string& source) -> Result<std::string> {
      return "exec:sleep " + source.substr(source.find(':') + 1);
    });
    r.HandleScheme("slow", [](const std::string&) -> Result<std::shared_ptr<core::Producer>> {
      ++slow_dials;
      std::this_thread::sleep_for(2s);
      return std::shared_ptr<core::Producer>(std::make_shared<load::Camera>());
    });
  });
  return port;
}

// Children of this process running `sleep <arg>`: the dial of a "silent:<arg>" source.
int Sleeps(const std::string& arg) { return load::SleepChildren(arg); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A raw client on loopback; what it receives is kept in order.
class Peer {
 public:
  explicit Peer(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
  }
  ~Peer() { Close(); }
  // Sends everything (blocking), reading meanwhile what comes, so that a server that answers
  // while it is sent never blocks on us.
  bool Send(const std::string& bytes) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    size_t at = 0;
    while (fd_ >= 0 && at < bytes.size()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (p.revents & POLLIN) Pull();
      if (p.revents & POLLOUT) {
        const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
      }
      if (p.revents & (POLLERR | POLLHUP)) return false;
    }
    return fd_ >= 0;
  }
  void ShutdownSend() { shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Reads until `done` holds for what came, the peer closes, or `limit` passes.
  template <class Done>
  const std::string& ReadUntil(Done done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (fd_ >= 0 && !ended_ && !done(got_) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) Pull();
    }
    return got_;
  }
  const std::string& ReadToEnd(std::chrono::seconds limit) {
    return ReadUntil([](const std::string&) { return false; }, limit);
  }
  bool ended() const { return ended_; }
  const std::string& got() const { return got_; }

 private:
  void Pull() {
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got_.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ended_ = true;
    }
  }
  int fd_ = -1;
  bool ended_ = false;
  std::string got_;
};

std::string Get(uint16_t port, const std::string& target, bool close = false) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// A client frame, masked with a zero key so that the payload goes as it is; `claimed` is the
// length the header gives, when it differs from the payload's.
std::string Frame(uint8_t opcode, const std::string& payload, size_t claimed = 0) {
  const uint64_t len = claimed != 0 ? claimed : payload.size();
  std::string f{static_cast<char>(0x80 | opcode)};
  if (len < 126) {
    f += static_cast<char>(0x80 | len);
  } else if (len < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(len >> 8);
    f += static_cast<char>(len & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; i--) f += static_cast<char>((len >> (8 * i)) & 0xff);
  }
  f += std::string(4, '\0');
  return f + payload;
}

const std::string kCloseFrame1009 = std::string("\x88\x02\x03\xf1", 4);

std::unique_ptr<Peer> WsConnect(uint16_t port, const std::string& name) {
  auto c = std::make_unique<Peer>(port);
  c->Send("GET /api/ws?src=" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  c->ReadUntil([](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; },
               10s);
  return c;
}

// A request pipelined behind a probe that waits for a slow dial, and one behind a streaming
// answer: the probe is answered and then the request behind it, and the stream goes on.
TEST(ClientWatch, PipelinedRequestsAreAnsweredInOrder) {
  const uint16_t port = Relay();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(streams::New("slow-probe", {"slow:"}));
  Peer probe(port);
  probe.Send(Get(port, "/api/streams?src=slow-probe&video=all"));
  ASSERT_TRUE(WaitFor([] { return slow_dials.load() == 1; }, 10s));
  probe.Send(Get(port, "/api/streams?src=cam", true));
  const std::string& answers = probe.ReadToEnd(30s);
  ASSERT_EQ(Count(answers, "HTTP/1.1 200 OK"), 2u) << answers.substr(0, 2000);
  // The probe's answer first, then the camera's.
  EXPECT_LT(answers.find(R"("format_name": "probe")"), answers.rfind("HTTP/1.1 200 OK"))
      << answers;
  EXPECT_NE(answers.find("load:cam", answers.rfind("HTTP/1.1 200 OK")), std::string::npos)
      << answers;

  Peer viewer(port);
  viewer.Send(Get(port, "/api/stream.mjpeg?src=cam"));
  viewer.ReadUntil([](const std::string& g) { return g.size() > 60000; }, 20s);
  ASSERT_GT(viewer.got().size(), 60000u);
  ASSERT_TRUE(viewer.Send(Get(port, "/api/streams")));
  const size_t before = viewer.got().size();
  viewer.ReadUntil([&](const std::string& g) { return g.size() >= before + 10 * 20000; }, 30s);
  EXPECT_GE(viewer.got().size(), before + 10 * 20000) << "the stream ended";
  EXPECT_FALSE(viewer.ended());
}

// A client that pipelines more than the relay keeps for it, then ends its side: its stream goes
// on until then and ends once it has (the end is seen behind the unread bytes).
TEST(ClientWatch, ClientThatSentMoreThanTheBoundIsStillSeenGone) {
  const uint16_t port = Relay();
  ASSERT_NE(port, 0);
  Peer viewer(port);
  viewer.Send(Get(port, "/api/stream.mjpeg?src=cam"));
  viewer.ReadUntil([](const std::string& g) { return g.size() > 60000; }, 20s);
  ASSERT_GT(viewer.got().size(), 60000u);
  std::string pad = "GET /api/streams HTTP/1.1\r\nX-Pad: " + std::string(100 * 1024, 'a');
  ASSERT_TRUE(viewer.Send(pad));
  const size_t before = viewer.got().size();
  viewer.ReadUntil([&](const std::string& g) { return g.size() >= before + 5 * 20000; }, 30s);
  ASSERT_GE(viewer.got().size(), before + 5 * 20000) << "the stream ended";
  viewer.ShutdownSend();
  viewer.ReadToEnd(20s);
  EXPECT_TRUE(viewer.ended()) << "the relay still streams to a client that has ended its side";

  // The same for a viewer that waits for a silent source's dial: the dial ends with it.
  ASSERT_TRUE(streams::New("silent-bound", {"silent:5001"}));
  Peer waiting(port);
  waiting.Send(Get(port, "/api/stream.mjpeg?src=silent-bound"));
  ASSERT_TRUE(WaitFor([] { return Sleeps("5001") == 1; }, 30s));
  ASSERT_TRUE(waiting.Send(pad));
  waiting.ShutdownSend();
  EXPECT_TRUE(WaitFor([] { return Sleeps("5001") == 0; }, 10s)) << "the dial outlived its client";
}

// An RTSP player that pipelines during a DESCRIBE of a slow stream has both answered, in order;
// one that pipelines during a DESCRIBE of a silent one and leaves ends its dial.
TEST(ClientWatch, RtspPlayerPipeliningDuringDescribe) {
  const uint16_t port = Relay();
  ASSERT_NE(port, 0);
  const uint16_t rtsp_port = static_cast<uint16_t>(std::stoi(rtsp::ServerPort()));
  const std::string base = "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/";
  ASSERT_TRUE(streams::New("slow-rtsp", {"slow:"}));
  Peer player(rtsp_port);
  player.Send("DESCRIBE " + base + "slow-rtsp RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  ASSERT_TRUE(WaitFor([] { return slow_dials.load() == 1; }, 10s));
  player.Send("OPTIONS " + base + "slow-rtsp RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  const std::string& got = player.ReadUntil(
      [](const std::string& g) { return g.find("Cseq: 2") != std::string::npos; }, 30s);
  ASSERT_EQ(Count(got, "RTSP/1.0 200"), 2u) << got;
  EXPECT_LT(got.find("Cseq: 1"), got.find("Cseq: 2")) << got;
  EXPECT_NE(got.find("application/sdp"), std::string::npos) << got;

  ASSERT_TRUE(streams::New("silent-rtsp", {"silent:5002"}));
  Peer gone(rtsp_port);
  gone.Send("DESCRIBE " + base + "silent-rtsp RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  ASSERT_TRUE(WaitFor([] { return Sleeps("5002") == 1; }, 30s));
  gone.Send("OPTIONS " + base + "silent-rtsp RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  gone.ShutdownSend();
  EXPECT_TRUE(WaitFor([] { return Sleeps("5002") == 0; }, 10s)) << "the dial outlived its player";
}

// WebSocket clients that send many messages behind a handler waiting for a silent dial, then
// close (with a close frame, or by dropping the connection): the dial ends with them.
TEST(ClientWatch, WebSocketClientGoneBehindManyMessages) {
  const uint16_t port = Relay();
  ASSERT_NE(port, 0);
  const std::string tiny = Frame(0x1, R"({"type":"h"})");
  std::string many;
  for (int i = 0; i < 200; i++) many += tiny;
  struct Case {
    const char* name;
    bool close_frame;
  };
  int arg = 5100;
  for (const Case& c : {Case{"close frame", true}, Case{"dropped", false}}) {
    SCOPED_TRACE(c.name);
    const std::string name = "silent-ws" + std::to_string(arg);
    ASSERT_TRUE(streams::New(name, {"silent:" + std::to_string(arg)}));
    auto ws = WsConnect(port, name);
    ws->Send(Frame(0x1, R"({"type":"mjpeg"})"));
    const std::string sleep = std::to_string(arg);
    ASSERT_TRUE(WaitFor([&] { return Sleeps(sleep) == 1; }, 30s));
    // Ten at once queue requests for the same stream behind the first, and leave.
    std::vector<std::unique_ptr<Peer>> more;
    for (int i = 0; i < 10; i++) {
      more.push_back(WsConnect(port, name));
      more.back()->Send(Frame(0x1, R"({"type":"mjpeg"})") + many);
    }
    ws->Send(many);
    more.push_back(std::move(ws));
    for (auto& p : more) {
      if (c.close_frame) {
        p->Send(Frame(0x8, std::string("\x03\xe8", 2)));
      } else {
        p->Close();
      }
    }
    EXPECT_TRUE(WaitFor([&] { return Sleeps(sleep) == 0; }, 10s))
        << "the dial outlived its clients";
    arg++;
  }
}

// A message over the largest a client may send, or more messages than it may make the relay
// hold behind a busy handler, get close 1009.
TEST(ClientWatch, WebSocketLimitsCloseWith1009) {
  const uint16_t port = Relay();
  ASSERT_NE(port, 0);
  const auto closed = [](const std::string& g) { return g.find(kCloseFrame1009) != g.npos; };
  {
    SCOPED_TRACE("a message of 16 MiB");
    auto ws = WsConnect(port, "cam");
    ws->Send(Frame(0x1, std::string(64 * 1024, 'a'), 16 << 20));
    EXPECT_TRUE(closed(ws->ReadUntil(closed, 20s)));
  }
  {
    SCOPED_TRACE("messages piling up behind a silent dial");
    ASSERT_TRUE(streams::New("silent-pile", {"silent:5201"}));
    auto ws = WsConnect(port, "silent-pile");
    ws->Send(Frame(0x1, R"({"type":"mjpeg"})"));
    ASSERT_TRUE(WaitFor([] { return Sleeps("5201") == 1; }, 30s));
    const std::string big =
        Frame(0x1, R"({"type":"h","value":")" + std::string(200 * 1024, 'a') + "\"}");
    for (int i = 0; i < 12 && !closed(ws->got()); i++) ws->Send(big);
    EXPECT_TRUE(closed(ws->ReadUntil(closed, 20s)));
    EXPECT_TRUE(WaitFor([] { return Sleeps("5201") == 0; }, 10s)) << "its dial goes on";
  }
}

// While clients send large messages (within the bound, and over it), a viewer of the camera
// keeps receiving, and every large message within the bound is handled in order.
TEST(ClientWatch, ViewerKeepsReceivingWhileOthersSendLargeMessages) {
  const uint16_t port = Relay();
  ASSERT_NE(port, 0);
  Peer viewer(port);
  viewer.Send(Get(port, "/api/stream.mjpeg?src=cam"));
  viewer.ReadUntil([](const std::string& g) { return g.size() > 20000; }, 20s);
  ASSERT_GT(viewer.got().size(), 20000u);

  // A nesting too deep is answered with an error: the mark that the messages before it were
  // handled.
  const std::string deep = Frame(0x1, std::string(100, '[') + std::string(100, ']'));
  const std::string large =
      Frame(0x1, R"({"type":"none","value":")" + std::string(240 * 1024, 'a') + "\"}");
  std::vector<std::unique_ptr<Peer>> within, over;
  for (int i = 0; i < 30; i++) within.push_back(WsConnect(port, "cam"));
  for (int i = 0; i < 30; i++) over.push_back(WsConnect(port, "cam"));
  std::atomic<bool> sent{false};
  std::thread senders([&] {
    for (int round = 0; round < 3; round++) {
      for (auto& p : within) p->Send(large);
      for (auto& p : over) p->Send(Frame(0x1, std::string(64 * 1024, 'a'), 16 << 20));
    }
    for (auto& p : within) p->Send(deep);
    sent = true;
  });
  const size_t before = viewer.got().size();
  viewer.ReadUntil([&](const std::string& g) { return sent && g.size() >= before + 20 * 20000; },
                   60s);
  senders.join();
  EXPECT_GE(viewer.got().size(), before + 20 * 20000);
  EXPECT_FALSE(viewer.ended());
  for (auto& p : within) {
    const std::string& got = p->ReadUntil(
        [](const std::string& g) { return g.find("error") != std::string::npos; }, 20s);
    EXPECT_NE(got.find("error"), std::string::npos) << "a large message was not handled";
  }
  const auto closed = [](const std::string& g) { return g.find(kCloseFrame1009) != g.npos; };
  int refused = 0;
  for (auto& p : over) refused += closed(p->ReadUntil(closed, 20s)) ? 1 : 0;
  EXPECT_EQ(refused, 30);
}

}  // namespace vidaro::client_watch
