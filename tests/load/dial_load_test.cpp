// Sources that never answer, dialled many at once: their waits hold no worker, so the API and
// the viewers of a live stream go on, and every way of stopping a stream ends its dial (the
// process that waits for a silent camera is killed at once, not at its own time limit, and a
// connection to a camera that never answers is closed). Every route that attaches a consumer or
// plays waits the same way; a viewer after a stop dials anew; a play belongs to its stream.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "load/camera.h"
#include "load/counts.h"
#include "load/webrtc_offers.h"
#include "relay/core/net.h"
#include "relay/modules/exec/exec.h"
#include "relay/modules/ffmpeg/ffmpeg.h"
#include "relay/modules/http/http.h"
#include "relay/modules/rtsp/rtsp.h"
#include "relay/modules/webrtc/webrtc.h"
#include "support/loopback_stun.h"
#include "unit/relay/streams/test_source.h"

namespace vidaro {
namespace {

using namespace std::chrono_literals;
using load::WaitFor;

using load::SleepChildren;

// A raw HTTP (or RTSP) client on loopback: the request is sent at once, the answer read as it
// comes.
class RawClient {
 public:
  RawClient(uint16_t port, const std::string& request) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    (void)!write(fd_, request.data(), request.size());
  }
  RawClient(uint16_t port, const std::string& method, const std::string& target)
      : RawClient(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(port) + "\r\nConnection: close\r\n\r\n") {}
  ~RawClient() { Close(); }
  void Send(const std::string& bytes) { (void)!write(fd_, bytes.data(), bytes.size()); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Reads until `done` holds for what came, the peer closes, or `limit` passes.
  template <class Done>
  const std::string& ReadUntil(Done done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (fd_ >= 0 && !done(got_) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  const std::string& Answer(std::chrono::seconds limit) {
    return ReadUntil([](const std::string&) { return false; }, limit);
  }

 private:
  int fd_ = -1;
  std::string got_;
};

bool Answered(const std::string& answer, const char* code) {
  return answer.starts_with(std::string("HTTP/1.1 ") + code);
}

// A client frame (short, masked with a zero key, so the payload goes as it is).
std::string ClientFrame(uint8_t opcode, const std::string& payload) {
  return std::string{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size()),
                     0, 0, 0, 0} +
         payload;
}

// A WebSocket on "api/ws" for the stream `name`, once upgraded.
std::unique_ptr<RawClient> WsConnect(uint16_t port, const std::string& name) {
  auto c = std::make_unique<RawClient>(
      port, "GET /api/ws?src=" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  c->ReadUntil([](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; },
               10s);
  return c;
}

// The window's player: a WebSocket on "api/ws" that asks for MJPEG.
std::unique_ptr<RawClient> WsViewer(uint16_t port, const std::string& name) {
  auto c = WsConnect(port, name);
  c->Send(ClientFrame(0x1, R"({"type":"mjpeg"})"));
  return c;
}

// A camera on loopback that takes every connection and never says a word; it counts the
// connections it holds open.
class SilentCamera {
 public:
  SilentCamera() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~SilentCamera() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  int open() const { return open_; }

 private:
  void Run() {
    std::vector<pollfd> fds{{listen_, POLLIN, 0}};
    while (!done_) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = fds.size(); i-- > 1;) {
        char buf[4096];
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (read(fds[i].fd, buf, sizeof buf) > 0) continue;  // requests go unanswered
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        open_--;
      }
      if (fds[0].revents & POLLIN) {
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        fds.push_back({fd, POLLIN, 0});
        accepted_++;
        open_++;
      }
    }
    for (size_t i = 1; i < fds.size(); i++) close(fds[i].fd);
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::thread thread_;
};

std::atomic<bool> late_dialing{false};

TEST(DialLoad, SilentSourcesHoldNoWorkerAndEveryStopEndsTheirDial) {
  const uint16_t port = load::ServeCamera([](core::Registry& r) {
    rtsp::RTSPSettings settings;
    settings.Listen = "127.0.0.1:0";
    rtsp::SetSettings(settings);
    rtsp::Init(r);
    exec::Init(r);
    // "silent:N" (a source text holds no blank) runs `sleep N`, which never writes a byte.
    r.RedirectScheme("silent", [](const std::string& source) -> Result<std::string> {
      return "exec:sleep " + source.substr(source.find(':') + 1);
    });
    // "late:" is a camera whose dial takes 2 s.
    r.HandleScheme("late", [](const std::string&) -> Result<std::shared_ptr<core::Producer>> {
      late_dialing = true;
      std::this_thread::sleep_for(2s);
      return std::shared_ptr<core::Producer>(std::make_shared<load::Camera>());
    });
  });
  ASSERT_NE(port, 0);
  // More silent dials than the worker pool has threads; each waits for first bytes that never
  // come (a transcoder whose camera accepts and never answers).
  const int n = static_cast<int>(core::WorkerCount()) + 8;
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < n; i++) {
    const std::string name = "silent" + std::to_string(i);
    ASSERT_TRUE(streams::New(name, {"silent:" + std::to_string(1000 + i)}));
    silent.push_back(std::make_unique<RawClient>(port, "GET", "/api/stream.mjpeg?src=" + name));
  }
  // An RTSP player asks for one more.
  ASSERT_TRUE(streams::New("silent-rtsp", {"silent:3000"}));
  const uint16_t rtsp_port = static_cast<uint16_t>(std::stoi(rtsp::ServerPort()));
  RawClient player(rtsp_port, "DESCRIBE rtsp://127.0.0.1:" + std::to_string(rtsp_port) +
                                  "/silent-rtsp RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  // Several viewers of one silent stream share its one dial.
  std::vector<std::unique_ptr<RawClient>> shared;
  for (int i = 0; i < 10; i++) {
    shared.push_back(std::make_unique<RawClient>(port, "GET", "/api/stream.mjpeg?src=silent3"));
  }
  // The window's player over the WebSocket, for two more: one closes with a close frame, one
  // just drops its connection.
  ASSERT_TRUE(streams::New("silent-ws-close", {"silent:3001"}));
  ASSERT_TRUE(streams::New("silent-ws-drop", {"silent:3002"}));
  auto ws_close = WsViewer(port, "silent-ws-close");
  auto ws_drop = WsViewer(port, "silent-ws-drop");
  // As many plays into streams of silent sources (each play dials the stream's source for a
  // two-way connection of its own).
  std::vector<std::unique_ptr<RawClient>> plays;
  for (int i = 0; i < n; i++) {
    const std::string name = "silent-play" + std::to_string(i);
    ASSERT_TRUE(streams::New(name, {"silent:" + std::to_string(4000 + i)}));
    plays.push_back(
        std::make_unique<RawClient>(port, "POST", "/api/streams?dst=" + name + "&src=silent:9"));
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        for (int i = 0; i < n; i++) {
          if (SleepChildren(std::to_string(1000 + i)) != 1) return false;
          if (SleepChildren(std::to_string(4000 + i)) != 1) return false;
        }
        return SleepChildren("3000") == 1 && SleepChildren("3001") == 1 &&
               SleepChildren("3002") == 1;
      },
      60s));

  // The bounds below only end the test; the dials last 30 s and these are answered at once.
  RawClient list(port, "GET", "/api/streams");
  EXPECT_TRUE(Answered(list.Answer(20s), "200")) << list.Answer(0s);
  RawClient live(port, "GET", "/api/stream.mjpeg?src=cam");
  const std::string& pictures =
      live.ReadUntil([](const std::string& got) { return got.size() >= 5 * 20000; }, 20s);
  EXPECT_GE(pictures.size(), 5u * 20000) << "a live viewer got no pictures";
  live.Close();
  EXPECT_EQ(SleepChildren("1003"), 1);

  // Each way of stopping ends the dial under way.
  silent[0]->Close();  // its only viewer leaves
  EXPECT_TRUE(WaitFor([&] { return SleepChildren("1000") == 0; }, 10s)) << "viewer left";
  player.Close();
  EXPECT_TRUE(WaitFor([&] { return SleepChildren("3000") == 0; }, 10s)) << "player left";
  ws_close->Send(ClientFrame(0x8, std::string("\x03\xe8", 2)));
  EXPECT_TRUE(WaitFor([&] { return SleepChildren("3001") == 0; }, 10s)) << "ws viewer closed";
  ws_drop->Close();
  EXPECT_TRUE(WaitFor([&] { return SleepChildren("3002") == 0; }, 10s)) << "ws viewer dropped";

  // A play belongs to its stream, not to its client: the clients leave and the plays dial on,
  // until a newer play of the stream or the stream's deletion stops them.
  plays.clear();
  for (int i = 0; i < n; i++) {
    const std::string name = "silent-play" + std::to_string(i);
    if (i % 2) {
      RawClient(port, "POST", "/api/streams?dst=" + name + "&src=").Answer(10s);
    } else {
      RawClient(port, "DELETE", "/api/streams?src=" + name).Answer(10s);
    }
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        for (int i = 0; i < n; i++) {
          if (SleepChildren(std::to_string(4000 + i)) != 0) return false;
        }
        return true;
      },
      10s))
      << "newer plays and deleted streams";

  // A camera pulled over RTSP that accepts and never answers DESCRIBE (each wait for the answer
  // lasts 5 s, and a second dial follows the first): the viewer that leaves closes it.
  SilentCamera camera;
  ASSERT_NE(camera.port(), 0);
  ASSERT_TRUE(
      streams::New("silent-cam", {"rtsp://127.0.0.1:" + std::to_string(camera.port()) + "/x"}));
  auto cam_viewer = std::make_unique<RawClient>(port, "GET", "/api/stream.mjpeg?src=silent-cam");
  ASSERT_TRUE(WaitFor([&] { return camera.open() == 1; }, 10s));
  cam_viewer->Close();
  EXPECT_TRUE(WaitFor([&] { return camera.open() == 0; }, 3s)) << "rtsp viewer left";
  EXPECT_EQ(camera.accepted(), 1);

  RawClient del(port, "DELETE", "/api/streams?src=silent1");
  EXPECT_TRUE(WaitFor([&] { return SleepChildren("1001") == 0; }, 10s)) << "stream deleted";
  EXPECT_TRUE(Answered(silent[1]->Answer(10s), "500")) << silent[1]->Answer(0s);

  // A new address for the stream (what the window's StartStream does).
  RawClient put(port, "PUT", "/api/streams?name=silent2&src=silent:2002");
  EXPECT_TRUE(Answered(put.Answer(10s), "200"));
  EXPECT_TRUE(WaitFor([&] { return SleepChildren("1002") == 0; }, 10s)) << "stream replaced";
  EXPECT_TRUE(Answered(silent[2]->Answer(10s), "500"));

  for (int i = 3; i < n; i++) {
    RawClient(port, "DELETE", "/api/streams?src=silent" + std::to_string(i)).Answer(10s);
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        for (int i = 0; i < n; i++) {
          if (SleepChildren(std::to_string(1000 + i)) != 0) return false;
        }
        return true;
      },
      10s));
  EXPECT_EQ(SleepChildren("2002"), 0);  // the new address has no viewer: never dialled

  // A WebSocket viewer whose next message arrives in two parts while its first one dials: the
  // relay has read the first part along with the request, and the second begins mid-frame with
  // a byte that looks like a close frame's ('h' is 0x68). The viewer is still there: it gets
  // its pictures, not "client gone". More messages than the relay reads ahead of a busy handler
  // follow during the dial, and a second request for MJPEG behind them is answered too.
  ASSERT_TRUE(streams::New("late", {"late:"}));
  auto viewer = WsConnect(port, "late");
  const std::string next = ClientFrame(0x1, R"({"type":"h"})");
  const size_t cut = next.find('h');
  viewer->Send(ClientFrame(0x1, R"({"type":"mjpeg"})") + next.substr(0, cut));
  ASSERT_TRUE(WaitFor([] { return late_dialing.load(); }, 10s));
  std::string more = next.substr(cut);
  for (int i = 0; i < 200; i++) more += next;
  viewer->Send(more + ClientFrame(0x1, R"({"type":"mjpeg"})"));
  const auto answers = [](const std::string& got) {
    size_t n = 0;
    for (size_t at = got.find(R"("type":"mjpeg")"); at != std::string::npos;
         at = got.find(R"("type":"mjpeg")", at + 1)) {
      n++;
    }
    return n;
  };
  const std::string& got = viewer->ReadUntil(
      [&](const std::string& got) {
        return answers(got) == 2 || got.find("error") != std::string::npos;
      },
      20s);
  EXPECT_EQ(got.find("error"), std::string::npos) << got.substr(0, 2000);
  EXPECT_EQ(answers(got), 2u);
}

std::atomic<int> slow_dials{0}, slow_stops{0};
streams::testing::Sources& Boards() {
  static auto* sources = new streams::testing::Sources();
  return *sources;
}

// A POST with a body, sent at once.
std::unique_ptr<RawClient> Post(uint16_t port, const std::string& target, const std::string& type,
                                const std::string& body) {
  return std::make_unique<RawClient>(
      port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

bool AllSleeping(int from, int n, int want) {
  for (int i = 0; i < n; i++) {
    if (SleepChildren(std::to_string(from + i)) != want) return false;
  }
  return true;
}

TEST(DialRoutes, EveryRouteWaitsOneWayAndEveryStopEndsItsDial) {
  auto* stun = new tiltara::testing::LoopbackStun();
  const uint16_t port = load::ServeCamera([stun](core::Registry& r) {
    exec::Init(r);
    http::Init(r);
    ffmpeg::Init(r);
    webrtc::Settings settings;
    settings.listen = "127.0.0.1:0";
    settings.stun_host = "127.0.0.1";
    settings.stun_port = stun->port();
    settings.filters = load::LoopbackFilters();
    webrtc::SetSettings(settings);
    webrtc::Init(r);
    Boards().Register(r);
    r.RedirectScheme("silent", [](const std::string& source) -> Result<std::string> {
      return "exec:sleep " + source.substr(source.find(':') + 1);
    });
    // A camera whose dial takes 3 s whatever stops it (a kind of dial that cannot be ended).
    r.HandleScheme("slowcam", [](const std::string&) -> Result<std::shared_ptr<core::Producer>> {
      core::OnCancel stopped([] { ++slow_stops; });
      ++slow_dials;
      std::this_thread::sleep_for(3s);
      return std::shared_ptr<core::Producer>(std::make_shared<load::Camera>());
    });
  });
  ASSERT_NE(port, 0);

  // WHEP viewers and api/ffmpeg plays of streams whose sources never answer, more of each than
  // the worker pool has threads: the listing and a live viewer go on.
  const int n = static_cast<int>(core::WorkerCount()) + 8;
  const std::string offer = load::NoCandidates(load::MakeOffer("recvonly"));
  ASSERT_FALSE(offer.empty());
  std::vector<std::unique_ptr<RawClient>> whep, ffmpeg;
  for (int i = 0; i < n; i++) {
    ASSERT_TRUE(streams::New("whep" + std::to_string(i), {"silent:" + std::to_string(5000 + i)}));
    whep.push_back(Post(port, "/api/webrtc?src=whep" + std::to_string(i), "application/sdp", offer));
    ASSERT_TRUE(streams::New("ff" + std::to_string(i), {"silent:" + std::to_string(6000 + i)}));
    ffmpeg.push_back(std::make_unique<RawClient>(
        port, "POST", "/api/ffmpeg?dst=ff" + std::to_string(i) + "&text=hello"));
  }
  ASSERT_TRUE(WaitFor([&] { return AllSleeping(5000, n, 1) && AllSleeping(6000, n, 1); }, 60s));
  RawClient list(port, "GET", "/api/streams");
  EXPECT_TRUE(Answered(list.Answer(20s), "200")) << list.Answer(0s).substr(0, 200);
  RawClient live(port, "GET", "/api/stream.mjpeg?src=cam");
  EXPECT_GE(live.ReadUntil([](const std::string& got) { return got.size() >= 5 * 20000; }, 20s)
                .size(),
            5u * 20000)
      << "a live viewer got no pictures";
  live.Close();
  whep.clear();  // the viewers leave: their dials end
  EXPECT_TRUE(WaitFor([&] { return AllSleeping(5000, n, 0); }, 10s)) << "WHEP viewers left";
  for (int i = 0; i < n; i++) {
    RawClient(port, "DELETE", "/api/streams?src=ff" + std::to_string(i)).Answer(10s);
  }
  EXPECT_TRUE(WaitFor([&] { return AllSleeping(6000, n, 0); }, 10s)) << "streams deleted";

  // A camera that takes the connection and never answers, pulled by each kind of client: the
  // viewer that leaves closes the relay's connection to it, long before its own time limit.
  for (const std::string scheme : {"http://", "tcp://", "webrtc:http://", "webrtc:ws://"}) {
    SCOPED_TRACE(scheme);
    SilentCamera camera;
    ASSERT_NE(camera.port(), 0);
    const std::string name = "quiet" + std::to_string(camera.port());
    ASSERT_TRUE(streams::New(name, {scheme + "127.0.0.1:" + std::to_string(camera.port()) + "/x"}));
    auto viewer = std::make_unique<RawClient>(port, "GET", "/api/stream.mjpeg?src=" + name);
    ASSERT_TRUE(WaitFor([&] { return camera.open() == 1; }, 10s));
    viewer.reset();
    EXPECT_TRUE(WaitFor([&] { return camera.open() == 0; }, 3s)) << "viewer left";
    EXPECT_EQ(camera.accepted(), 1);
  }

  // Plays into a stream whose WHEP source never answers: each newer play stops the dial of the
  // one before, and the stream's deletion the last.
  {
    SilentCamera camera;
    ASSERT_NE(camera.port(), 0);
    ASSERT_TRUE(streams::New(
        "whep-play", {"webrtc:http://127.0.0.1:" + std::to_string(camera.port()) + "/x"}));
    std::vector<std::unique_ptr<RawClient>> plays;
    for (int i = 0; i < 40; i++) {
      plays.push_back(
          std::make_unique<RawClient>(port, "POST", "/api/streams?dst=whep-play&src=silent:9"));
      ASSERT_TRUE(WaitFor([&] { return camera.accepted() == i + 1; }, 10s)) << i;
    }
    EXPECT_TRUE(WaitFor([&] { return camera.open() == 1; }, 10s)) << camera.open();
    EXPECT_TRUE(Answered(plays[0]->Answer(10s), "500")) << plays[0]->Answer(0s);
    EXPECT_NE(plays[0]->Answer(0s).find("play stopped while dialing"), std::string::npos);
    RawClient(port, "DELETE", "/api/streams?src=whep-play").Answer(10s);
    EXPECT_TRUE(WaitFor([&] { return camera.open() == 0; }, 3s)) << "stream deleted";
  }

  // A viewer who comes after a stop gets a dial of its own, not the stopped dial's error.
  ASSERT_TRUE(streams::New("slow", {"slowcam:"}));
  auto first = std::make_unique<RawClient>(port, "GET", "/api/stream.mjpeg?src=slow");
  ASSERT_TRUE(WaitFor([] { return slow_dials == 1; }, 10s));
  first.reset();
  ASSERT_TRUE(WaitFor([] { return slow_stops == 1; }, 10s));
  RawClient second(port, "GET", "/api/stream.mjpeg?src=slow");
  const std::string& got =
      second.ReadUntil([](const std::string& got) { return got.size() >= 3 * 20000; }, 30s);
  EXPECT_TRUE(Answered(got, "200")) << got.substr(0, 200);
  EXPECT_GE(got.size(), 3u * 20000);
  EXPECT_EQ(slow_dials, 2);

  // A play whose client leaves while it dials goes through all the same; a newer play stops
  // the dial of an earlier one still under way.
  auto peer = Boards().Add("peer");
  peer->two_way = true;
  peer->hold_dial = true;
  Boards().Add("speech")->codec = "PCMA";
  ASSERT_TRUE(streams::New("two-way", {"test:peer"}));
  auto leaves = std::make_unique<RawClient>(port, "POST", "/api/streams?dst=two-way&src=test:speech");
  ASSERT_TRUE(peer->WaitFor([](auto& b) { return b.holding == 1; }));
  leaves.reset();
  peer->Release();
  EXPECT_TRUE(peer->WaitFor([](auto& b) { return b.running == 1; })) << "the play went";
  {
    std::lock_guard lock(peer->mu);
    EXPECT_EQ(peer->cancels, 0);
    peer->hold_dial = true;
  }
  RawClient earlier(port, "POST", "/api/streams?dst=two-way&src=test:speech");
  ASSERT_TRUE(peer->WaitFor([](auto& b) { return b.holding == 1; }));
  RawClient newer(port, "POST", "/api/streams?dst=two-way&src=test:speech");
  EXPECT_TRUE(peer->WaitFor([](auto& b) { return b.cancels == 1 && b.holding == 1; }));
  EXPECT_TRUE(Answered(earlier.Answer(10s), "500")) << earlier.Answer(0s);
  peer->Release();
  EXPECT_TRUE(Answered(newer.Answer(10s), "200")) << newer.Answer(0s);
}

}  // namespace
}  // namespace vidaro
