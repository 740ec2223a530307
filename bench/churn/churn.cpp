// A long mixed churn against two relays on loopback, printing their memory each minute.
//
//   relay_churn [--minutes N] [--idle S]
//
// Starts relay A (every module, as the program; "cam" from the RTSP test camera, "mjcam" an
// FFmpeg MJPEG transcode of the camera, "pub" published by FFmpeg, "silent"/"silenthttp"
// cameras that accept and never answer) and relay B (its stream "pull" is a WHEP pull of A's
// "cam"), both as this program run as `relay_churn relay ...`. For N minutes (12 by default)
// viewers of every kind come and go: MJPEG, MP4, WebSocket MSE and MJPEG, RTSP (ffmpeg over TCP
// and UDP), snapshots, viewers of the silent cameras, plays of a silent source into "cam",
// streams made and deleted under new names, viewers of B's pull (each first one starts a WHEP
// pull from A, the last one's leaving stops it); the camera restarts every 45 s and the publisher
// every 25 s. Each minute it prints, per relay, RSS and anonymous memory (smaps_rollup), the heap
// malloc has handed out and the heap it holds (in use/held) and its arenas, threads and
// descriptors, and the slope of RSS, anon and heap in use over the last 10 minutes. Then it waits S
// seconds idle (60), prints again, asks each relay for malloc_trim(0) and prints once more: what
// trim gives back is allocator retention, not a leak.
//
// CHURN_HEAPTRACK=DIR runs the relays under heaptrack, writing DIR/relay_a.* and DIR/relay_b.*
// (heaptrack_print --print-leaks shows what was still allocated at the end, --print-massif the
// heap over time).
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relay/core/malloc_arenas.h"
#include "relay/modules/api/api.h"
#include "relay/modules/rtsp/rtsp.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/webrtc/webrtc.h"
#include "relay/relay.h"
#include "support/loopback_stun.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- The relay role ------------------------------------------------------------------------

// `relay [cam=URL] [silent=PORT] [pull=SOURCE]`: prints "pid=", "rtsp=" and "port=", then reads
// standard input: "trim" runs malloc_trim(0) and answers "trimmed", "heap" answers
// "heap IN_USE HELD ARENAS" (bytes malloc has handed out, bytes it holds, its arenas); its end
// ends the process.
int RelayMain(const std::vector<std::string>& args) {
  using namespace vidaro;
  std::string cam, silent, pull;
  for (const auto& a : args) {
    if (a.starts_with("cam=")) cam = a.substr(4);
    if (a.starts_with("silent=")) silent = a.substr(7);
    if (a.starts_with("pull=")) pull = a.substr(5);
  }
  const uint16_t stun = (new tiltara::testing::LoopbackStun)->port();
  api::SetListen("127.0.0.1:0");
  rtsp::RTSPSettings r;
  r.Listen = "127.0.0.1:0";
  rtsp::SetSettings(r);
  webrtc::Settings w;
  w.listen = "127.0.0.1:0";
  w.stun_host = "127.0.0.1";
  w.stun_port = stun;
  w.filters.Loopback = true;
  w.filters.IPs = std::vector<std::string>{"127.0.0.1"};
  w.filters.Networks = std::vector<std::string>{"udp4"};
  webrtc::SetSettings(w);
  Start("churn", {});
  bool ok = streams::New("pub", {}) != nullptr;
  if (!cam.empty()) {
    ok = ok && streams::New("cam", {cam}) &&
         streams::New("mjcam", {"ffmpeg:" + cam + "#video=mjpeg"});
  }
  if (!silent.empty()) {
    ok = ok && streams::New("silent", {"rtsp://127.0.0.1:" + silent + "/silent"}) &&
         streams::New("silenthttp", {"http://127.0.0.1:" + silent + "/silent.mjpeg"});
  }
  if (!pull.empty()) ok = ok && streams::New("pull", {pull});
  if (!ok) {
    std::printf("error=stream\n");
    return 1;
  }
  const std::string listen = api::ListenAddr();
  std::printf("pid=%d\nrtsp=%s\nport=%s\n", ::getpid(), rtsp::ServerPort().c_str(),
              listen.substr(listen.rfind(':') + 1).c_str());
  std::fflush(stdout);
  std::string line;
  char c;
  while (::read(0, &c, 1) > 0) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line == "trim") {
      malloc_trim(0);
      std::printf("trimmed\n");
      std::fflush(stdout);
    }
    if (line == "heap") {  // bytes malloc hands out, and bytes it holds from the system
      const struct mallinfo2 mi = mallinfo2();
      std::printf("heap %zu %zu %zu\n", mi.uordblks + mi.hblkhd, mi.arena + mi.hblkhd,
                  core::MallocArenas());
      std::fflush(stdout);
    }
    line.clear();
  }
  std::exit(0);  // an ordinary exit, so that heaptrack and LeakSanitizer see the end
}

// ---- Child processes -----------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input (piped children), -1 otherwise
  int out = -1;  // its standard output (piped children)
};

// Starts argv; piped: stdin and stdout are pipes, else both /dev/null. stderr is /dev/null.
Child Spawn(const std::vector<std::string>& argv, bool piped) {
  Child ch;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (piped && ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  if (posix_spawnp(&ch.pid, av[0], &fa, nullptr, av.data(), environ) != 0) ch.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (piped) {
    ::close(in[0]);
    ::close(out[1]);
    ch.in = in[1];
    ch.out = out[0];
  }
  return ch;
}

// One line of the child's output within `limit`; "" when none came.
std::string ReadLine(const Child& ch, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = Clock::now() + limit;
  char c;
  while (Clock::now() < end) {
    pollfd p{ch.out, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    if (::read(ch.out, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return "";
}

void End(Child& ch) {
  if (ch.pid <= 0) return;
  ::kill(ch.pid, SIGTERM);
  for (int i = 0; i < 100; i++) {
    if (::waitpid(ch.pid, nullptr, WNOHANG) == ch.pid) {
      ch.pid = -1;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (ch.pid > 0) {
    ::kill(ch.pid, SIGKILL);
    ::waitpid(ch.pid, nullptr, 0);
  }
  if (ch.in >= 0) ::close(ch.in);
  if (ch.out >= 0) ::close(ch.out);
  ch = {};
}

// ---- Memory of a process -------------------------------------------------------------------

struct Mem {
  double rss_mb = 0, anon_mb = 0;
  int threads = 0, fds = 0;
};

Mem ReadMem(pid_t pid) {
  Mem m;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream f(dir + "/smaps_rollup");
  std::string key;
  long kb;
  while (f >> key) {
    if (key == "Rss:" && f >> kb) m.rss_mb = kb / 1024.0;
    if (key == "Anonymous:" && f >> kb) m.anon_mb = kb / 1024.0;
  }
  std::ifstream s(dir + "/status");
  while (s >> key) {
    if (key == "Threads:") s >> m.threads;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    m.fds++;
  }
  return m;
}

// Least-squares slope in MB per minute of (minute, value) pairs.
double Slope(const std::vector<std::pair<double, double>>& pts) {
  if (pts.size() < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (auto [x, y] : pts) sx += x, sy += y, sxx += x * x, sxy += x * y;
  const double n = static_cast<double>(pts.size());
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// ---- Viewers -------------------------------------------------------------------------------

std::atomic<bool> g_stop{false};
std::atomic<long> g_sessions{0}, g_failures{0};

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An HTTP request whose answer is read (and dropped) until it ends or `hold` passes.
void HttpSession(uint16_t port, const std::string& method, const std::string& target,
                 Clock::duration hold) {
  int fd = Dial(port);
  if (fd < 0) {
    g_failures++;
    return;
  }
  const std::string req = method + " " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Length: 0\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    g_failures++;
  }
  const auto end = Clock::now() + hold;
  char buf[16384];
  while (Clock::now() < end && !g_stop) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
  }
  ::close(fd);
  g_sessions++;
}

// A WebSocket viewer: asks for `type` ("mse", "mjpeg") and reads until `hold` passes; half of
// them close with a close frame, the others just drop the connection.
void WsSession(uint16_t port, const std::string& src, const std::string& type, Clock::duration hold,
               bool clean) {
  namespace beast = boost::beast;
  namespace ws = beast::websocket;
  using tcp = boost::asio::ip::tcp;
  try {
    boost::asio::io_context ioc;
    ws::stream<tcp::socket> s(ioc);
    s.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const auto end = Clock::now() + hold;
    // Asio's blocking reads wait on, whatever the socket's timeout: a viewer of a silent
    // stream is shut down by a watchdog past its time.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&, fd = s.next_layer().native_handle()] {
      std::unique_lock lock(mu);
      if (!cv.wait_until(lock, end + 1s, [&] { return done; })) ::shutdown(fd, SHUT_RDWR);
    });
    beast::error_code ec;
    s.handshake("127.0.0.1:" + std::to_string(port), "/api/ws?src=" + src, ec);
    if (!ec) s.write(boost::asio::buffer(R"({"type":")" + type + R"(","value":""})"), ec);
    if (ec) g_failures++;
    beast::flat_buffer b;
    while (!ec && Clock::now() < end && !g_stop) {
      s.read(b, ec);
      b.consume(b.size());
    }
    if (clean && !ec) s.close(ws::close_code::normal, ec);
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    s.next_layer().close(ec);
    g_sessions++;
  } catch (const std::exception&) {
    g_failures++;
  }
}

// A process viewer (ffmpeg/ffprobe) ended after `hold`.
void ProcessSession(const std::vector<std::string>& argv, Clock::duration hold) {
  Child ch = Spawn(argv, false);
  if (ch.pid <= 0) {
    g_failures++;
    return;
  }
  const auto end = Clock::now() + hold;
  while (Clock::now() < end && !g_stop) {
    if (::waitpid(ch.pid, nullptr, WNOHANG) == ch.pid) {
      ch.pid = -1;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  End(ch);
  g_sessions++;
}

// A silent camera: accepts, reads and never answers; a peer's close ends its connection.
class SilentCamera {
 public:
  SilentCamera() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentCamera() {
    thread_.join();
    for (const auto& p : conns_) ::close(p.fd);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  size_t open() const { return open_; }

 private:
  void Serve() {
    while (!g_stop) {
      std::vector<pollfd> ps = {{fd_, POLLIN, 0}};
      for (auto& p : conns_) ps.push_back(p);
      if (::poll(ps.data(), ps.size(), 200) <= 0) continue;
      std::vector<pollfd> keep;
      if (ps[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) keep.push_back({c, POLLIN, 0});
      }
      char buf[4096];
      for (size_t i = 1; i < ps.size(); i++) {
        if (ps[i].revents && ::recv(ps[i].fd, buf, sizeof buf, MSG_DONTWAIT) == 0) {
          ::close(ps[i].fd);
        } else {
          keep.push_back({ps[i].fd, POLLIN, 0});
        }
      }
      conns_ = std::move(keep);
      open_ = conns_.size();
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<pollfd> conns_;
  std::atomic<size_t> open_{0};
};

// Runs `session` again and again with pauses until the churn stops.
template <class F>
std::thread Loop(unsigned seed, F session) {
  return std::thread([seed, session] {
    std::mt19937 rng(seed);
    while (!g_stop) {
      session(rng);
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
    }
  });
}

Clock::duration Hold(std::mt19937& rng, int min_ms, int max_ms) {
  return std::chrono::milliseconds(min_ms + static_cast<int>(rng() % (max_ms - min_ms)));
}

struct Relay {
  Child ch;
  pid_t pid = 0;
  uint16_t port = 0, rtsp = 0;
};

struct HeapFigures {
  double used_mb = -1, held_mb = -1;
  int arenas = -1;
};

// The relay's malloc figures; -1 when it does not answer.
HeapFigures Heap(Relay& r) {
  if (::write(r.ch.in, "heap\n", 5) != 5) return {};
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {  // the relay's log lines (and heaptrack's) come first
    const std::string l = ReadLine(r.ch, 10s);
    size_t used = 0, held = 0;
    int arenas = 0;
    if (std::sscanf(l.c_str(), "heap %zu %zu %d", &used, &held, &arenas) == 3) {
      return {used / 1048576.0, held / 1048576.0, arenas};
    }
  }
  return {};
}

Relay StartRelay(const std::string& self, std::vector<std::string> args, const char* trace) {
  std::vector<std::string> argv;
  if (const char* dir = std::getenv("CHURN_HEAPTRACK"); dir && trace) {
    argv = {"heaptrack", "-o", std::string(dir) + "/" + trace};
  }
  argv.push_back(self);
  argv.push_back("relay");
  argv.insert(argv.end(), args.begin(), args.end());
  Relay r;
  r.ch = Spawn(argv, true);
  for (int i = 0; i < 20 && r.port == 0; i++) {
    const std::string l = ReadLine(r.ch, 30s);
    if (l.empty() || l.starts_with("error=")) break;
    const auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = l.substr(0, eq);
    const int v = std::atoi(l.c_str() + eq + 1);
    if (key == "pid") r.pid = v;
    if (key == "rtsp") r.rtsp = static_cast<uint16_t>(v);
    if (key == "port") r.port = static_cast<uint16_t>(v);
  }
  return r;
}

// Starts the RTSP test camera; its port is kept over restarts.
Child StartCamera(const std::string& script, uint16_t& port) {
  Child ch = Spawn({"/usr/bin/python3", script, "--codec", "h264", "--width", "640", "--height",
                    "360", "--port", std::to_string(port)},
                   true);
  const std::string url = ReadLine(ch, 30s);  // rtsp://127.0.0.1:PORT/cam
  const auto colon = url.rfind(':');
  if (port == 0 && colon != std::string::npos) {
    port = static_cast<uint16_t>(std::atoi(url.c_str() + colon + 1));
  }
  return ch;
}

int DriverMain(const std::string& self, int minutes, int idle_s) {
  ::signal(SIGPIPE, SIG_IGN);
  SilentCamera silent;
  uint16_t cam_port = 0;
  Child camera = StartCamera(CHURN_CAMERA, cam_port);
  if (cam_port == 0) {
    std::printf("the test camera did not start\n");
    return 1;
  }
  const std::string cam_url = "rtsp://127.0.0.1:" + std::to_string(cam_port) + "/cam";
  Relay a =
      StartRelay(self, {"cam=" + cam_url, "silent=" + std::to_string(silent.port())}, "relay_a");
  if (a.port == 0) {
    std::printf("relay A did not start\n");
    return 1;
  }
  Relay b = StartRelay(
      self, {"pull=webrtc:http://127.0.0.1:" + std::to_string(a.port) + "/api/webrtc?src=cam"},
      "relay_b");
  if (b.port == 0) {
    std::printf("relay B did not start\n");
    return 1;
  }
  std::printf("relay A api %u rtsp %u pid %d; relay B api %u pid %d; camera %s; silent %u\n",
              a.port, a.rtsp, a.pid, b.port, b.pid, cam_url.c_str(), silent.port());
  std::fflush(stdout);

  const std::string a_rtsp = "rtsp://127.0.0.1:" + std::to_string(a.rtsp) + "/";
  const std::string quiet = "rtsp://127.0.0.1:" + std::to_string(silent.port());
  std::atomic<long> dyn{0};
  std::vector<std::thread> loops;
  unsigned seed = 1;
  auto http = [&](uint16_t port, std::string target, int min_ms, int max_ms) {
    loops.push_back(Loop(seed++, [=](std::mt19937& rng) {
      HttpSession(port, "GET", target, Hold(rng, min_ms, max_ms));
    }));
  };
  auto ws = [&](uint16_t port, std::string src, std::string type = "mse") {
    loops.push_back(Loop(seed++, [=](std::mt19937& rng) {
      WsSession(port, src, type, Hold(rng, 1000, 8000), rng() % 2);
    }));
  };
  for (int i = 0; i < 3; i++) http(a.port, "/api/stream.mjpeg?src=mjcam", 1000, 8000);
  for (int i = 0; i < 3; i++) http(a.port, "/api/stream.mp4?src=cam", 1000, 8000);
  for (int i = 0; i < 2; i++) http(a.port, "/api/stream.mp4?src=pub", 1000, 8000);
  http(a.port, "/api/frame.jpeg?src=mjcam", 3000, 5000);
  http(a.port, "/api/stream.mp4?src=silent", 500, 3000);
  http(a.port, "/api/stream.mjpeg?src=silenthttp", 500, 3000);
  http(a.port, "/api/streams", 200, 500);
  for (int i = 0; i < 3; i++) ws(a.port, "cam");
  ws(a.port, "pub");
  ws(a.port, "silent");
  ws(a.port, "mjcam", "mjpeg");
  for (int i = 0; i < 2; i++) http(b.port, "/api/stream.mp4?src=pull", 1000, 8000);
  ws(b.port, "pull");
  // RTSP viewers (TCP and UDP transport) of the camera and the published stream.
  for (const char* t : {"tcp", "udp"}) {
    loops.push_back(Loop(seed++, [=](std::mt19937& rng) {
      ProcessSession({"ffmpeg", "-nostdin", "-loglevel", "quiet", "-rtsp_transport", t, "-i",
                      a_rtsp + (rng() % 3 ? "cam" : "pub"), "-c", "copy", "-f", "null", "-"},
                     Hold(rng, 2000, 8000));
    }));
  }
  // Plays of a silent source into "cam", left before the dial gives up.
  loops.push_back(Loop(seed++, [=](std::mt19937& rng) {
    HttpSession(a.port, "POST", "/api/streams?dst=cam&src=" + quiet + "/play",
                Hold(rng, 500, 3000));
  }));
  // Streams made under new names, viewed once and deleted.
  loops.push_back(Loop(seed++, [=, &dyn](std::mt19937& rng) {
    const std::string name = "dyn" + std::to_string(dyn++);
    const std::string src = rng() % 2 ? quiet + "/d" : cam_url;
    HttpSession(a.port, "PUT", "/api/streams?name=" + name + "&src=" + src, 500ms);
    HttpSession(a.port, "GET", "/api/stream.mp4?src=" + name, Hold(rng, 500, 3000));
    HttpSession(a.port, "DELETE", "/api/streams?src=" + name, 500ms);
  }));
  // A WebRTC viewer of A through WHEP-style signalling is relay B's pull; a publisher that
  // restarts into "pub".
  loops.push_back(Loop(seed++, [=](std::mt19937&) {
    ProcessSession({"ffmpeg",
                    "-nostdin",
                    "-loglevel",
                    "quiet",
                    "-re",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc=size=320x240:rate=25",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-tune",
                    "zerolatency",
                    "-g",
                    "25",
                    "-bf",
                    "0",
                    "-pix_fmt",
                    "yuv420p",
                    "-rtsp_transport",
                    "tcp",
                    "-f",
                    "rtsp",
                    a_rtsp + "pub"},
                   25s);
  }));

  // The camera restarts every 45 s; the monitor prints each minute.
  std::vector<std::pair<double, double>> a_rss, a_anon, b_rss, b_anon, a_heap, b_heap;
  auto print = [&](const char* what, double minute) {
    const Mem ma = ReadMem(a.pid), mb = ReadMem(b.pid);
    const auto ha = Heap(a), hb = Heap(b);
    a_rss.push_back({minute, ma.rss_mb});
    a_anon.push_back({minute, ma.anon_mb});
    a_heap.push_back({minute, ha.used_mb});
    b_rss.push_back({minute, mb.rss_mb});
    b_anon.push_back({minute, mb.anon_mb});
    b_heap.push_back({minute, hb.used_mb});
    auto last10 = [&](const std::vector<std::pair<double, double>>& v) {
      std::vector<std::pair<double, double>> out;
      for (const auto& p : v) {
        if (p.first >= minute - 10 && p.first > 0.5) out.push_back(p);
      }
      return Slope(out);
    };
    std::printf(
        "%-5s %5.1f min | A rss %5.1f anon %5.1f heap %4.1f/%5.1f MB in %3d arenas, thr %2d "
        "fd %3d, slope %+.2f/%+.2f/%+.2f MB/min | B rss %5.1f anon %5.1f heap %4.1f/%5.1f MB in "
        "%3d arenas, thr %2d fd %3d, slope %+.2f/%+.2f/%+.2f | sessions %ld failed %ld\n",
        what, minute, ma.rss_mb, ma.anon_mb, ha.used_mb, ha.held_mb, ha.arenas, ma.threads, ma.fds,
        last10(a_rss), last10(a_anon), last10(a_heap), mb.rss_mb, mb.anon_mb, hb.used_mb,
        hb.held_mb, hb.arenas, mb.threads, mb.fds, last10(b_rss), last10(b_anon), last10(b_heap),
        g_sessions.load(), g_failures.load());
    std::fflush(stdout);
  };
  const auto start = Clock::now();
  auto minutes_since = [&] {
    return std::chrono::duration<double>(Clock::now() - start).count() / 60;
  };
  print("start", 0);
  auto next_print = start + 1min, next_restart = start + 45s;
  const auto end = start + std::chrono::minutes(minutes);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(200ms);
    if (Clock::now() >= next_restart) {
      End(camera);
      std::this_thread::sleep_for(2s);
      camera = StartCamera(CHURN_CAMERA, cam_port);
      next_restart += 45s;
    }
    if (Clock::now() >= next_print) {
      print("churn", minutes_since());
      next_print += 1min;
    }
  }
  g_stop = true;
  for (auto& t : loops) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  print("idle", minutes_since());
  for (Relay* r : {&a, &b}) {
    bool trimmed = false;
    const auto end = Clock::now() + 30s;
    if (::write(r->ch.in, "trim\n", 5) == 5) {
      while (!trimmed && Clock::now() < end) trimmed = ReadLine(r->ch, 30s) == "trimmed";
    }
    if (!trimmed) std::printf("a relay did not trim\n");
  }
  print("trim", minutes_since());
  End(camera);
  for (Relay* r : {&a, &b}) {
    ::close(r->ch.in);  // the relay exits on its own, so that heaptrack and LSan see its end
    r->ch.in = -1;
    int status = 0;
    for (int i = 0; i < 300; i++) {
      if (::waitpid(r->ch.pid, &status, WNOHANG) == r->ch.pid) {
        r->ch.pid = -1;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    std::printf("relay %c %s\n", r == &a ? 'A' : 'B',
                r->ch.pid > 0 ? "had to be ended"
                : WIFEXITED(status)
                    ? ("exited with status " + std::to_string(WEXITSTATUS(status))).c_str()
                    : "ended by a signal");
    End(r->ch);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "relay") return RelayMain({args.begin() + 1, args.end()});
  int minutes = 12, idle = 60;
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "--minutes") minutes = std::atoi(args[i + 1].c_str());
    if (args[i] == "--idle") idle = std::atoi(args[i + 1].c_str());
  }
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  return DriverMain(self, minutes, idle);
}
