// One 1080p MJPEG stream (a picture made once by FFmpeg, offered 30 times a second) to 10, 100
// and 1000 WebSocket clients in a separate client process over loopback. Reports the delivered
// Gb/s per CPU-second of the relay process, beside the throughput of one raw loopback TCP
// socket pair measured in the same run, and the ratio. Run by hand:
//   relay_fanout_bench [seconds per round, default 5]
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
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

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
namespace beast = boost::beast;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// ---- the client process ----

asio::awaitable<void> Viewer(uint16_t port, Clock::time_point end, std::atomic<int64_t>* bytes) {
  auto ex = co_await asio::this_coro::executor;
  beast::websocket::stream<beast::tcp_stream> ws(ex);
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  beast::get_lowest_layer(ws).expires_after(30s);
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) co_return;
  if (auto [hec] = co_await ws.async_handshake("127.0.0.1", "/api/ws?src=cam", kTuple); hec) {
    co_return;
  }
  ws.read_message_max(64u << 20);
  std::string hello = R"({"type":"mjpeg"})";
  if (auto [wec, n] = co_await ws.async_write(asio::buffer(hello), kTuple); wec) co_return;
  beast::flat_buffer buf;
  while (Clock::now() < end) {
    buf.clear();
    beast::get_lowest_layer(ws).expires_at(end);
    auto [rec, n] = co_await ws.async_read(buf, kTuple);
    if (rec) break;
    if (ws.got_binary()) bytes->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  }
  beast::get_lowest_layer(ws).close();
}

int RunClients(int clients, uint16_t port, int seconds) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(clients) + 256);
  setrlimit(RLIMIT_NOFILE, &lim);
  asio::io_context ioc;
  std::atomic<int64_t> bytes{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; i < clients; i++) {
    asio::co_spawn(ioc, Viewer(port, end, &bytes), asio::detached);
  }
  std::vector<std::thread> runners;
  for (int i = 0; i < 3; i++) runners.emplace_back([&] { ioc.run(); });
  for (auto& t : runners) t.join();
  std::printf("%lld\n", static_cast<long long>(bytes.load()));
  return 0;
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
