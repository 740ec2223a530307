// One 1080p MJPEG stream (a picture made once by FFmpeg, offered 30 times a second) to 10, 100
// and 1000 WebSocket clients in a separate client process over loopback. Reports the delivered
// Gb/s per CPU-second of the relay process, beside the throughput of one raw loopback TCP
// socket pair measured in the same run, and the ratio. Run by hand:
//   relay_fanout_bench [seconds per round, default 5] [one row's client count, default all]
// The same binary runs the clients when started with --clients N --port P --seconds S.
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/core/connection.h"
#include "relay/core/node.h"
#include "relay/core/registry.h"
#include "relay/modules/api/api.h"
#include "relay/modules/app/app.h"
#include "relay/modules/mjpeg/mjpeg.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/ws/ws.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// ---- the client process ----

// A viewer as cheap as can be, so that the figure measures the relay: the upgrade by hand, then
// raw reads of which only the frame headers are looked at.
class Viewer {
 public:
  // `buf` is the thread's read buffer: each read is parsed before the next wait.
  Viewer(asio::io_context& ioc, int64_t* bytes, std::vector<char>* buf)
      : sock_(ioc), bytes_(bytes), buf_(*buf) {}

  asio::awaitable<void> Run(uint16_t port) {
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    auto [cec] = co_await sock_.async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    if (cec) co_return;
    const std::string upgrade =
        "GET /api/ws?src=cam HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    if (auto [wec, n] = co_await asio::async_write(sock_, asio::buffer(upgrade), kTuple); wec) {
      co_return;
    }
    std::string head;
    size_t at = std::string::npos;
    while (at == std::string::npos) {
      auto [rec, n] = co_await sock_.async_read_some(asio::buffer(buf_), kTuple);
      if (rec) co_return;
      head.append(buf_.data(), n);
      at = head.find("\r\n\r\n");
    }
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) co_return;
    // A masked text frame; a zero mask leaves the text as it is.
    const std::string hello = R"({"type":"mjpeg"})";
    std::string frame = {'\x81', static_cast<char>(0x80 | hello.size()), 0, 0, 0, 0};
    frame += hello;
    if (auto [wec, n] = co_await asio::async_write(sock_, asio::buffer(frame), kTuple); wec) {
      co_return;
    }
    if (!Parse(head.data() + at + 4, head.size() - at - 4)) co_return;
    for (;;) {
      auto [rec, n] = co_await sock_.async_read_some(asio::buffer(buf_), kTuple);
      if (rec || !Parse(buf_.data(), n)) co_return;
    }
  }

  void Close() {
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

 private:
  // Counts the payload bytes of binary messages; false at a close frame.
  bool Parse(const char* p, size_t n) {
    while (n > 0) {
      if (left_ > 0) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n));
        if (binary_) *bytes_ += static_cast<int64_t>(take);
        left_ -= take;
        p += take;
        n -= take;
        continue;
      }
      hdr_[have_++] = static_cast<uint8_t>(*p++);
      n--;
      if (have_ < 2) continue;
      const uint8_t len7 = hdr_[1] & 0x7f;
      const size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
      if (have_ < need) continue;
      uint64_t len = len7;
      if (need > 2) {
        len = 0;
        for (size_t i = 2; i < need; i++) len = len << 8 | hdr_[i];
      }
      const uint8_t op = hdr_[0] & 0x0f;
      if (op == 8) return false;
      if (op != 0) binary_ = op == 2;
      left_ = len;
      have_ = 0;
    }
    return true;
  }

  asio::ip::tcp::socket sock_;
  int64_t* bytes_;  // the client thread's own count
  std::vector<char>& buf_;
  uint8_t hdr_[10] = {};
  size_t have_ = 0;
  uint64_t left_ = 0;
  bool binary_ = false;
};

int RunClients(int clients, uint16_t port, int seconds) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(clients) + 256);
  setrlimit(RLIMIT_NOFILE, &lim);
  // One context per thread, viewers spread over them, each thread counting on its own.
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<int64_t> bytes(threads * 16, 0);  // a cache line apart
  std::vector<std::vector<char>> buffers(threads, std::vector<char>(256 * 1024));
  for (size_t t = 0; t < threads; t++) contexts.push_back(std::make_unique<asio::io_context>(1));
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < clients; i++) {
    const size_t t = static_cast<size_t>(i) % threads;
    auto& v = *viewers.emplace_back(std::make_unique<Viewer>(*contexts[t], &bytes[t * 16], &buffers[t]));
    asio::co_spawn(*contexts[t], v.Run(port), asio::detached);
  }
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> runners;
  for (size_t t = 0; t < threads; t++) {
    runners.emplace_back([&, t] {
      auto& ioc = *contexts[t];
      asio::steady_timer stop(ioc, end);
      stop.async_wait([&ioc](boost::system::error_code) { ioc.stop(); });
      ioc.run();
    });
  }
  for (auto& t : runners) t.join();
  int64_t total = 0;
  for (size_t t = 0; t < threads; t++) total += bytes[t * 16];
  std::printf("%lld\n", static_cast<long long>(total));
  std::fflush(stdout);
  std::_Exit(0);  // the viewers' frames stay suspended; the relay sees the sockets close
}

// ---- the relay process ----

// Offers one picture `fps` times a second.
class Camera : public vidaro::core::Connection, public vidaro::core::Producer {
 public:
  Camera(std::vector<uint8_t> jpeg, int fps) : jpeg_(std::move(jpeg)), period_(1000 / fps) {
    FormatName = "bench";
    auto media = std::make_shared<vidaro::core::Media>();
    media->Kind = vidaro::core::kKindVideo;
    media->Direction = vidaro::core::kDirectionRecvonly;
    auto c = std::make_shared<vidaro::core::Codec>();
    c->Name = "JPEG";
    c->ClockRate = 90000;
    c->PayloadType = vidaro::core::kPayloadTypeRaw;
    media->Codecs.push_back(c);
    medias.push_back(media);
  }
  vidaro::Result<std::shared_ptr<vidaro::core::Receiver>> GetTrack(
      const vidaro::core::MediaPtr& m, const vidaro::core::CodecPtr& c) override {
    return Connection::GetTrack(m, c);
  }
  vidaro::Status Start() override {
    auto picture = std::make_shared<vidaro::core::Packet>();
    picture->Version = 0;
    picture->Payload = jpeg_;
    std::unique_lock lock(mu_);
    auto next = Clock::now();
    while (!stopped_) {
      lock.unlock();
      for (const auto& r : GetReceivers()) r->WriteRTP(picture);
      lock.lock();
      next += period_;
      cv_.wait_until(lock, next, [&] { return stopped_; });
    }
    return {};
  }
  vidaro::Status Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    return Connection::Stop();
  }

 private:
  const std::vector<uint8_t> jpeg_;
  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

std::vector<uint8_t> MakePicture() {
  char path[] = "/tmp/fanout-bench-XXXXXX.jpg";
  const int fd = mkstemps(path, 4);
  if (fd < 0) return {};
  close(fd);
  const std::string cmd = std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080 ") +
                          "-frames:v 1 -q:v 2 " + path;
  std::vector<uint8_t> out;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), {});
  }
  unlink(path);
  return out;
}

// One loopback TCP socket pair, bounded by time: Gb/s of wall time and per CPU-second of both
// ends (both are in this process).
std::pair<double, double> RawLoopback(double seconds) {
  const int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(lfd);
    return {0, 0};
  }
  std::atomic<int64_t> got{0};
  std::thread reader([&] {
    const int fd = accept(lfd, nullptr, nullptr);
    std::vector<char> buf(1 << 20);
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) got += n;
    close(fd);
  });
  const int wfd = socket(AF_INET, SOCK_STREAM, 0);
  connect(wfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<char> chunk(1 << 20, 'x');
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (write(wfd, chunk.data(), chunk.size()) <= 0) break;
  }
  close(wfd);
  reader.join();
  close(lfd);
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double bits = static_cast<double>(got.load()) * 8;
  return {bits / wall / 1e9, bits / cpu / 1e9};
}

// Runs `clients` viewers in a child process; returns the bytes they received.
int64_t RunRound(const char* self, int clients, uint16_t port, int seconds) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const std::string n = std::to_string(clients), p = std::to_string(port),
                    s = std::to_string(seconds);
  const char* argv[] = {self, "--clients", n.c_str(), "--port", p.c_str(), "--seconds",
                        s.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self, &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  std::string text;
  char buf[64];
  for (ssize_t r; (r = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(r));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text.empty() ? -1 : std::atoll(text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--clients") == 0) {
    return RunClients(std::atoi(argv[2]), static_cast<uint16_t>(std::atoi(argv[4])),
                      std::atoi(argv[6]));
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // A second argument runs that one row only (for profiling a row on its own).
  const int only = argc > 2 ? std::atoi(argv[2]) : 0;

  const auto [raw_gbps, raw_per_cpu] = RawLoopback(2.0);
  std::printf("raw loopback TCP, one pair: %.2f Gb/s, %.2f Gb/s per CPU-second\n", raw_gbps,
              raw_per_cpu);

  const auto jpeg = MakePicture();
  if (jpeg.empty()) {
    std::fprintf(stderr, "ffmpeg could not make the picture\n");
    return 1;
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
  setrlimit(RLIMIT_NOFILE, &lim);

  auto& registry = *new vidaro::core::Registry;  // the modules keep it for the process
  vidaro::app::SetVersion("0.0.0");
  vidaro::app::Init({});
  vidaro::api::SetListen("127.0.0.1:0");
  vidaro::api::Init(registry);
  vidaro::ws::Init(registry);
  vidaro::streams::Init(registry);
  vidaro::mjpeg::Init(registry);
  registry.HandleScheme("bench", [&jpeg](const std::string&)
                                     -> vidaro::Result<std::shared_ptr<vidaro::core::Producer>> {
    return std::shared_ptr<vidaro::core::Producer>(std::make_shared<Camera>(jpeg, 30));
  });
  vidaro::api::Serve(registry);
  if (!vidaro::streams::New("cam", {"bench:cam"})) {
    std::fprintf(stderr, "stream not made\n");
    return 1;
  }
  const std::string addr = vidaro::api::ListenAddr();
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  std::printf("picture: %zu bytes, 30 a second; %d s per round\n", jpeg.size(), seconds);

  for (int clients : {10, 100, 1000}) {
    if (only > 0 && clients != only) continue;
    const double cpu0 = CpuSeconds();
    const int64_t bytes = RunRound(argv[0], clients, port, seconds);
    const double cpu = CpuSeconds() - cpu0;
    if (bytes < 0) {
      std::printf("%4d clients: the client process failed\n", clients);
      continue;
    }
    const double gbit = static_cast<double>(bytes) * 8 / 1e9;
    const double per_cpu = gbit / cpu;
    std::printf("%4d clients: %.2f Gb/s delivered, relay %.2f CPU-s, %.2f Gb/s per CPU-second, "
                "ratio to raw pair per CPU-second %.3f\n",
                clients, gbit / seconds, cpu, per_cpu, per_cpu / raw_per_cpu);
  }
  std::fflush(stdout);
  std::_Exit(0);  // the relay's pools run until the process ends
}
