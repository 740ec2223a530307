// The relay pulling from GStreamer's test camera (tests/fixtures/rtsp_camera) while players of
// its RTSP server and "api/stream.mp4" come and go: a camera that holds its answers back stalls
// nobody else, players that arrive at once share the tracks, and players outlive a camera
// restart.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/rotating_writer.h"
#include "relay/core/lock_check.h"
#include "relay/core/net.h"
#include "relay/modules/api/api.h"
#include "relay/modules/rtsp/rtsp.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/pkg/shell/command.h"
#include "relay/relay.h"

namespace vidaro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using shell::Command;

// One camera process; its address is the first line it prints, and it reports each answer
// it holds back.
class PullCamera {
 public:
  explicit PullCamera(std::vector<std::string> extra) {
    std::vector<std::string> argv = {"/usr/bin/python3", RTSP_CAMERA, "--width",       "320",
                                     "--height",         "240",       "--ignore-stdin"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    cmd_ = std::make_unique<Command>(argv);
    cmd_->PipeStdout();
    if (!cmd_->Start().ok()) return;
    reader_ = std::thread([this] {
      const auto end = Command::Clock::now() + 600s;
      std::string line;
      uint8_t c;
      for (;;) {
        auto n = cmd_->ReadStdout({&c, 1}, end);
        if (!n.ok() || *n != 1) break;
        if (c != '\n') {
          line.push_back(static_cast<char>(c));
          continue;
        }
        std::lock_guard lock(mu_);
        lines_.push_back(std::exchange(line, {}));
        cv_.notify_all();
      }
    });
    if (WaitLine("rtsp://", 20s)) {
      std::lock_guard lock(mu_);
      url_ = lines_.front();
    }
  }
  ~PullCamera() { Stop(); }
  void Stop() {
    if (!cmd_) return;
    (void)cmd_->Close();
    (void)cmd_->Wait();
    if (reader_.joinable()) reader_.join();
    cmd_.reset();
  }
  const std::string& url() const { return url_; }
  std::string port() const {
    const size_t colon = url_.rfind(':');
    return url_.substr(colon + 1, url_.rfind('/') - colon - 1);
  }
  // Whether a line beginning with `prefix` was printed within the time.
  bool WaitLine(const std::string& prefix, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) return true;
      }
      return false;
    });
  }

 private:
  std::unique_ptr<Command> cmd_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string url_;
};

int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what arrives until `done` says so, the peer closes (`closed` set) or the time is up.
bool ReadUntil(int fd, std::string& in, Clock::time_point deadline,
               const std::function<bool(const std::string&)>& done, bool* closed = nullptr) {
  while (!done(in)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) <= 0) continue;
    char b[65536];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return done(in);
    }
    in.append(b, static_cast<size_t>(n));
  }
  return true;
}

// A player written by hand: requests and answers as the test says, then it counts the
// interleaved frames of each channel on a thread of its own.
class Player {
 public:
  explicit Player(int port) : fd_(ConnectTo(port)) {}
  ~Player() { Leave(); }
  bool connected() const { return fd_ >= 0; }

  void Send(const std::string& method, const std::string& url, const std::string& headers = "") {
    const std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                             "\r\n" + headers + "\r\n";
    (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // The next message, header block and body; "" when none came in time.
  std::string Read(std::chrono::seconds limit = 10s) {
    size_t size = 0;
    auto whole = [&](const std::string& in) {
      const size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      std::smatch m;
      const std::string head = in.substr(0, end);
      size_t body = 0;
      if (std::regex_search(head, m, std::regex("Content-Length: *(\\d+)", std::regex::icase))) {
        body = std::stoul(m[1]);
      }
      size = end + 4 + body;
      return in.size() >= size;
    };
    if (!ReadUntil(fd_, in_, Clock::now() + limit, whole) || size == 0) return "";
    std::string msg = in_.substr(0, size);
    in_.erase(0, size);
    return msg;
  }
  std::string Ask(const std::string& method, const std::string& url,
                  const std::string& headers = "", std::chrono::seconds limit = 10s) {
    Send(method, url, headers);
    return Read(limit);
  }
  // SETUP of every track of the description, then PLAY; "" or what went wrong.
  std::string Play(const std::string& url, const std::string& sdp) {
    std::string session;
    int tracks = 0;
    for (size_t at = 0; (at = sdp.find("a=control:trackID=", at)) != std::string::npos; at++) {
      const std::string n = std::to_string(tracks);
      std::string res =
          Ask("SETUP", url + "/trackID=" + n,
              "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * tracks) + "-" +
                  std::to_string(2 * tracks + 1) + "\r\n" +
                  (session.empty() ? "" : "Session: " + session + "\r\n"));
      if (!res.starts_with("RTSP/1.0 200")) return "SETUP " + n + ": " + res;
      std::smatch m;
      if (std::regex_search(res, m, std::regex("Session: *(\\d+)"))) session = m[1];
      tracks++;
    }
    std::string res = Ask("PLAY", url, "Session: " + session + "\r\n");
    if (!res.starts_with("RTSP/1.0 200")) return "PLAY: " + res;
    counter_ = std::thread([this] { Count(); });
    return "";
  }
  int Frames(int channel) {
    std::lock_guard lock(mu_);
    return frames_[channel];
  }
  bool WaitFrames(int channel, int n, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return frames_[channel] >= n; });
  }
  void Leave() {
    stop_ = true;
    if (counter_.joinable()) counter_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void Count() {
    bool closed = false;
    while (!stop_ && !closed) {
      auto frame = [&](const std::string& in) {
        return in.size() >= 4 && in[0] == '$' &&
               in.size() >=
                   4 + ((size_t{static_cast<uint8_t>(in[2])} << 8) | static_cast<uint8_t>(in[3]));
      };
      if (!ReadUntil(fd_, in_, Clock::now() + 200ms, frame, &closed)) {
        if (!in_.empty() && in_[0] != '$') in_.clear();  // an answer nobody waits for
        continue;
      }
      const size_t len = (static_cast<uint8_t>(in_[2]) << 8) | static_cast<uint8_t>(in_[3]);
      const int channel = static_cast<uint8_t>(in_[1]);
      in_.erase(0, 4 + len);
      std::lock_guard lock(mu_);
      frames_[channel]++;
      cv_.notify_all();
    }
  }

  int fd_;
  int cseq_ = 0;
  std::string in_;
  std::atomic<bool> stop_{false};
  std::thread counter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, int> frames_;
};

// An "api/stream.mp4" viewer: it counts the fragments that reach it.
class Mp4Viewer {
 public:
  Mp4Viewer(int port, const std::string& src) : fd_(ConnectTo(port)) {
    const std::string req = "GET /api/stream.mp4?src=" + src +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    reader_ = std::thread([this] {
      std::string in;
      bool closed = false;
      while (!stop_ && !closed) {
        const size_t seen = in.size();
        ReadUntil(
            fd_, in, Clock::now() + 200ms, [&](const std::string& s) { return s.size() > seen; },
            &closed);
        std::lock_guard lock(mu_);
        for (size_t at = 0; (at = in.find("moof", at)) != std::string::npos; at += 4) moofs_++;
        if (in.find("avc1") != std::string::npos) avc1_ = true;
        if (in.find("mp4a") != std::string::npos) mp4a_ = true;
        in.erase(0, in.size() > 3 ? in.size() - 3 : 0);  // a name split between reads
        cv_.notify_all();
      }
    });
  }
  ~Mp4Viewer() { Leave(); }
  void Leave() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Fragments() {
    std::lock_guard lock(mu_);
    return moofs_;
  }
  // Waits for `n` fragments; with `both`, the header must name H.264 and AAC tracks.
  bool Wait(int n, bool both, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return moofs_ >= n && (!both || (avc1_ && mp4a_)); });
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  int moofs_ = 0;
  bool avc1_ = false, mp4a_ = false;
};

// The status line of a GET, "" when no answer came in time.
std::string Get(int port, const std::string& path, std::chrono::seconds limit) {
  int fd = ConnectTo(port);
  if (fd < 0) return "";
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  ReadUntil(fd, in, Clock::now() + limit,
            [](const std::string& s) { return s.find("\r\n") != std::string::npos; });
  ::close(fd);
  return in.substr(0, in.find("\r\n"));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
  return n;
}

class CameraPull : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log_ = std::make_shared<tiltara::app::RotatingWriter>();  // "app.log" in the working folder
    tiltara::app::SetLogWriter(log_);
    core::SetLockFaultHandler([](const std::string& text) {
      std::lock_guard lock(faults_mu_);
      faults_ += text + "\n";
    });
    api::SetListen("127.0.0.1:0");
    rtsp::RTSPSettings s;
    s.Listen = "127.0.0.1:0";
    rtsp::SetSettings(s);
    Start("test", {});
    const std::string addr = api::ListenAddr();
    ASSERT_FALSE(addr.empty());
    api_port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    ASSERT_FALSE(rtsp::ServerPort().empty());
    rtsp_port_ = std::stoi(rtsp::ServerPort());
  }
  void TearDown() override {
    std::lock_guard lock(faults_mu_);
    EXPECT_EQ(std::exchange(faults_, {}), "") << "locking faults";
  }

  static std::string Url(const std::string& path) {
    return "rtsp://127.0.0.1:" + std::to_string(rtsp_port_) + path;
  }
  // Whether the stream's consumers are gone within the time.
  static bool ConsumersLeave(const std::shared_ptr<streams::Stream>& s) {
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      if (s->ToJSON()["consumers"].empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static inline int api_port_ = 0, rtsp_port_ = 0;
  static inline std::shared_ptr<tiltara::app::RotatingWriter> log_;
  static inline std::mutex faults_mu_;
  static inline std::string faults_;
};

// The camera answers DESCRIBE late and holds back the first SETUP of the relay's second session
// to it: player B's audio track makes the relay set the session up again while player A plays.
// Meanwhile fresh RTSP sessions (landing on every I/O thread in turn) and "/api" are answered.
TEST_F(CameraPull, HeldBackCameraStallsNoOtherClient) {
  // The held SETUP stays within the relay's 5 s read deadline, so that it succeeds late.
  PullCamera cam({"--codec", "h264,aac", "--hold", "DESCRIBE=0.7", "--hold", "SETUP=4.5@2"});
  ASSERT_FALSE(cam.url().empty()) << "the camera printed no address";
  // Without the back-channel attempt, the relay's first session is the camera's first.
  auto stream = streams::New("held", {cam.url() + "#backchannel=0"});
  ASSERT_TRUE(stream);

  Player a(rtsp_port_);
  std::string sdp = a.Ask("DESCRIBE", Url("/held?video"), "", 20s);
  ASSERT_TRUE(sdp.starts_with("RTSP/1.0 200")) << sdp;
  ASSERT_EQ(a.Play(Url("/held"), sdp), "");
  ASSERT_TRUE(a.WaitFrames(0, 10)) << "player A plays";

  Player b(rtsp_port_);
  b.Send("DESCRIBE", Url("/held?audio"));
  ASSERT_TRUE(cam.WaitLine("hold SETUP 2", 20s)) << "the relay sets the camera's session up again";
  // All asked at once, all answered well before the camera lets go.
  std::vector<std::unique_ptr<Player>> others;
  for (size_t i = 0; i < 2 * core::IoThreadCount(); i++) {
    others.push_back(std::make_unique<Player>(rtsp_port_));
    others.back()->Send("OPTIONS", Url("/held"));
  }
  auto api = std::async(std::launch::async, [] { return Get(api_port_, "/api", 2s); });
  for (size_t i = 0; i < others.size(); i++) {
    EXPECT_TRUE(others[i]->Read(2s).starts_with("RTSP/1.0 200")) << "session " << i;
  }
  EXPECT_EQ(api.get(), "HTTP/1.1 200 OK");

  // Once the camera answers, B gets its description and both players get frames.
  sdp = b.Read(30s);
  ASSERT_TRUE(sdp.starts_with("RTSP/1.0 200")) << sdp;
  EXPECT_NE(sdp.find("m=audio"), std::string::npos) << sdp;
  ASSERT_EQ(b.Play(Url("/held"), sdp), "");
  EXPECT_TRUE(b.WaitFrames(0, 10)) << "player B plays";
  EXPECT_TRUE(a.WaitFrames(0, a.Frames(0) + 10)) << "player A plays on";
  a.Leave();
  b.Leave();
  EXPECT_TRUE(ConsumersLeave(stream));
}

// Several players open a stream whose camera is not connected yet (its DESCRIBE answer comes
// late, so all arrive while the relay dials): each gets both tracks, and the relay holds one
// receiver per track.
TEST_F(CameraPull, PlayersArrivingAtOnceShareTheTracks) {
  PullCamera cam({"--codec", "h264,aac", "--hold", "DESCRIBE=0.5"});
  ASSERT_FALSE(cam.url().empty()) << "the camera printed no address";
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "once" + std::to_string(round);
    auto stream = streams::New(name, {cam.url()});
    std::vector<std::unique_ptr<Player>> players;
    for (int i = 0; i < 3; i++) players.push_back(std::make_unique<Player>(rtsp_port_));
    std::vector<std::future<std::string>> played;
    for (auto& p : players) {
      played.push_back(std::async(std::launch::async, [&p, &name]() -> std::string {
        std::string sdp = p->Ask("DESCRIBE", Url("/" + name), "", 20s);
        if (!sdp.starts_with("RTSP/1.0 200")) return "DESCRIBE: " + sdp;
        if (Count(sdp, "m=") != 2) return "tracks: " + sdp;
        if (std::string e = p->Play(Url("/" + name), sdp); !e.empty()) return e;
        if (!p->WaitFrames(0, 10)) return "no video";
        if (!p->WaitFrames(2, 10)) return "no audio";
        return "";
      }));
    }
    Mp4Viewer mp4(api_port_, name);
    for (auto& f : played) EXPECT_EQ(f.get(), "");
    EXPECT_TRUE(mp4.Wait(5, true)) << "the MP4 viewer gets both tracks";

    auto producers = stream->ToJSON()["producers"];
    ASSERT_EQ(producers.size(), 1u);
    EXPECT_EQ(producers[0]["receivers"].size(), 2u) << producers.dump();
    for (auto& p : players) p->Leave();
    mp4.Leave();
    EXPECT_TRUE(ConsumersLeave(stream));
  }
}

// The camera goes away and comes back on the same address: its players get frames again.
TEST_F(CameraPull, PlayersResumeAfterTheCameraRestarts) {
  for (auto away : {200ms, 3000ms}) {
    SCOPED_TRACE(std::to_string(away.count()) + " ms away");
    auto cam = std::make_unique<PullCamera>(std::vector<std::string>{"--codec", "h264"});
    ASSERT_FALSE(cam->url().empty()) << "the camera printed no address";
    const std::string port = cam->port(), name = "restart" + std::to_string(away.count());
    auto stream = streams::New(name, {cam->url()});

    Player rtsp(rtsp_port_);
    std::string sdp = rtsp.Ask("DESCRIBE", Url("/" + name), "", 20s);
    ASSERT_TRUE(sdp.starts_with("RTSP/1.0 200")) << sdp;
    ASSERT_EQ(rtsp.Play(Url("/" + name), sdp), "");
    Mp4Viewer mp4(api_port_, name);
    ASSERT_TRUE(rtsp.WaitFrames(0, 10));
    ASSERT_TRUE(mp4.Wait(3, false));

    cam->Stop();
    const int frames = rtsp.Frames(0), fragments = mp4.Fragments();
    std::this_thread::sleep_for(away);  // how long the camera stays away is the case itself
    cam = std::make_unique<PullCamera>(std::vector<std::string>{"--codec", "h264", "--port", port});
    ASSERT_FALSE(cam->url().empty()) << "the camera came back";
    EXPECT_TRUE(rtsp.WaitFrames(0, frames + 25, 30s)) << "the RTSP player plays again";
    EXPECT_TRUE(mp4.Wait(fragments + 5, false, 30s)) << "the MP4 viewer plays again";
    rtsp.Leave();
    mp4.Leave();
    EXPECT_TRUE(ConsumersLeave(stream));
  }
}

}  // namespace
}  // namespace vidaro
