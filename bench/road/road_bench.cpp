// The live road, measured. Run by hand:  build/bench/road/road_bench
//
// Pipe/*: one 1080p MJPEG stream written into a pipe as fast as it goes. "Raw" reads it as the
// transcoder's pipe delivers it; "Relay" puts the relay's JPEG producer and one MJPEG consumer
// in between. Counters: pictures per second, CPU per picture, and the latency from the start
// of a picture's write to its arrival at the reader (the relay's added latency is the
// difference between the two).
//
// Clients/N: the relay serving N WebSocket clients ({"type":"mjpeg"}) of the product's road: a
// 1080p, 25 pictures a second test camera read by the "ffmpeg:" source; counter
// "pics_per_client" against "raw_pics", the pictures the same transcoder command delivers on
// its own pipe in the same time, and the CPU of this process (relay and clients together).
#include <fcntl.h>
#include <sys/resource.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "relay/core/io.h"
#include "relay/core/node.h"
#include "relay/modules/api/api.h"
#include "relay/modules/ffmpeg/ffmpeg.h"
#include "relay/pkg/magic/jpeg_splitter.h"
#include "relay/pkg/magic/producers.h"
#include "relay/pkg/mjpeg/consumer.h"
#include "relay/pkg/shell/command.h"
#include "relay/pkg/shell/shell.h"
#include "relay/relay.h"

namespace vidaro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A 1080p picture with detail in it, so its size is that of a camera's.
const std::vector<uint8_t>& Picture() {
  static const std::vector<uint8_t> jpeg = [] {
    const int w = 1920, h = 1080;
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    uint32_t x = 12345;
    for (size_t i = 0; i < rgb.size(); ++i) {
      x = x * 1103515245 + 12345;
      rgb[i] = static_cast<unsigned char>(((i / 3) % w) / 8 + ((x >> 16) & 31));
    }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 75, 0);
    std::vector<uint8_t> j(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return j;
  }();
  return jpeg;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Writes `count` pictures into a pipe, recording when each write began.
struct PipeFeeder {
  int fds[2];
  std::vector<Clock::time_point> started;
  std::thread thread;

  explicit PipeFeeder(int count) : started(count) {
    if (pipe(fds) != 0) std::abort();
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    thread = std::thread([this, count] {
      const auto& pic = Picture();
      for (int i = 0; i < count; ++i) {
        started[i] = Clock::now();
        for (size_t off = 0; off < pic.size();) {
          ssize_t n = write(fds[1], pic.data() + off, pic.size() - off);
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
      }
      close(fds[1]);
    });
  }
  ~PipeFeeder() {
    thread.join();
    close(fds[0]);
  }
};

class FdReader : public core::Reader, public core::Closer {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  core::IoResult Read(core::MutableBytes dst) override {
    ssize_t n = read(fd_, dst.data(), dst.size());
    if (n <= 0) return {0, core::Eof()};
    return {static_cast<size_t>(n), {}};
  }
  Status Close() override { return {}; }

 private:
  int fd_;
};

// Counts pictures and their latency from the feeder's start of write.
class Arrivals : public core::Writer {
 public:
  explicit Arrivals(const PipeFeeder& f) : feeder_(f) {}
  core::IoResult Write(core::Bytes b) override {
    auto now = Clock::now();
    // One write may hold several held pictures: count them all.
    size_t pics = std::max<size_t>(1, b.size() / Picture().size());
    for (size_t k = 0; k < pics; ++k) {
      latency_ += std::chrono::duration<double>(now - feeder_.started[count_]).count();
      ++count_;
    }
    return {b.size(), {}};
  }
  int count() const { return count_; }
  double mean_latency() const { return count_ ? latency_ / count_ : 0; }

 private:
  const PipeFeeder& feeder_;
  int count_ = 0;
  double latency_ = 0;
};

constexpr int kPictures = 200;

void PipeRaw(benchmark::State& state) {
  for (auto _ : state) {
    PipeFeeder feeder(kPictures);
    Arrivals arrivals(feeder);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    magic::JpegSplitter split;  // the reader still has to find the pictures' ends
    std::vector<uint8_t> buf(65536);
    for (;;) {
      ssize_t n = read(feeder.fds[0], buf.data(), buf.size());
      if (n <= 0) break;
      split.Feed({buf.data(), static_cast<size_t>(n)});
      while (auto pic = split.Next()) {
        if (!*pic) break;
        arrivals.Write(**pic);
      }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["pics_per_s"] = arrivals.count() / secs;
    state.counters["cpu_us_per_pic"] = (CpuSeconds() - cpu0) * 1e6 / arrivals.count();
    state.counters["latency_us"] = arrivals.mean_latency() * 1e6;
  }
}
BENCHMARK(PipeRaw)->Name("Pipe/Raw")->Unit(benchmark::kMillisecond)->Iterations(3);

void PipeRelay(benchmark::State& state) {
  for (auto _ : state) {
    PipeFeeder feeder(kPictures);
    Arrivals arrivals(feeder);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    auto prod = magic::Open(std::make_shared<FdReader>(feeder.fds[0]));
    if (!prod) {
      state.SkipWithError(prod.error().text().c_str());
      return;
    }
    auto cons = std::make_shared<mjpeg::Consumer>();
    auto media = (*prod)->GetMedias().front();
    auto track = (*prod)->GetTrack(media, media->Codecs.front());
    (void)cons->AddTrack(cons->GetMedias().front(), media->Codecs.front(), *track);
    std::thread writer([&] { (void)cons->WriteTo(arrivals); });
    (void)(*prod)->Start();
    // Let the sender drain what it queued before the consumer stops.
    for (auto s : cons->GetSenders()) s->Close(), s->Wait();
    (void)cons->Stop();
    writer.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["pics_per_s"] = arrivals.count() / secs;
    state.counters["cpu_us_per_pic"] = (CpuSeconds() - cpu0) * 1e6 / std::max(1, arrivals.count());
    state.counters["latency_us"] = arrivals.mean_latency() * 1e6;
    state.counters["delivered"] = arrivals.count();
  }
}
BENCHMARK(PipeRelay)->Name("Pipe/Relay")->Unit(benchmark::kMillisecond)->Iterations(3);

// WebSocket clients against a live FFmpeg source.

// The product's road: a 1080p test camera (GStreamer RTSP), read by the "ffmpeg:" source.
std::string CameraUrl() {
  static shell::Command* camera = nullptr;
  static const std::string url = [] {
    camera = new shell::Command({"/usr/bin/python3", ROAD_CAMERA, "--width", "1920", "--height",
                                 "1080", "--ignore-stdin"});
    camera->PipeStdout();
    if (!camera->Start().ok()) return std::string();
    std::string line;
    uint8_t c;
    while (line.find('\n') == std::string::npos) {
      auto n = camera->ReadStdout({&c, 1}, Clock::now() + 20s);
      if (!n || *n == 0) return std::string();
      line.push_back(static_cast<char>(c));
    }
    return line.substr(0, line.size() - 1);
  }();
  return url;
}

std::string Source() { return "ffmpeg:" + CameraUrl() + "#video=mjpeg#input=myinput"; }

constexpr auto kRun = 6s;

std::string Port() {
  static const std::string port = [] {
    api::SetListen("127.0.0.1:0");
    Start("bench", {});
    std::string addr = api::ListenAddr();
    return addr.substr(addr.rfind(':') + 1);
  }();
  return port;
}

// Pictures the source delivers by itself on its pipe in kRun.
double RawPictures() {
  static const double pics = [] {
    auto exec = ffmpeg::Redirect(Source());
    if (!exec) return 0.0;
    shell::Command cmd(shell::QuoteSplit(exec->substr(5)));
    cmd.PipeStdout();
    if (!cmd.Start().ok()) return 0.0;
    magic::JpegSplitter split;
    std::vector<uint8_t> buf(65536);
    int count = 0;
    const auto end = Clock::now() + kRun;
    for (;;) {
      auto n = cmd.ReadStdout(buf, end);
      if (!n || *n == 0) break;
      split.Feed({buf.data(), *n});
      while (auto pic = split.Next()) {
        if (!*pic) break;
        ++count;
      }
    }
    (void)cmd.Close();
    return static_cast<double>(count);
  }();
  return pics;
}

void Clients(benchmark::State& state) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  const int n = static_cast<int>(state.range(0));
  const std::string port = Port();
  if (CameraUrl().empty()) return state.SkipWithError("the test camera did not start");
  {
    std::string src = Source();
    std::string enc;
    for (unsigned char c : src) {
      if (isalnum(c)) {
        enc.push_back(static_cast<char>(c));
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        enc += hex;
      }
    }
    shell::Command put({"curl", "-s", "-o", "/dev/null", "-X", "PUT",
                        "http://127.0.0.1:" + port + "/api/streams?name=Bench&src=" + enc});
    (void)put.Run();
  }
  const double raw = RawPictures();
  for (auto _ : state) {
    asio::io_context ioc;
    std::atomic<int64_t> pictures{0};
    std::vector<std::unique_ptr<websocket::stream<asio::ip::tcp::socket>>> clients;
    asio::ip::tcp::resolver resolver(ioc);
    auto endpoints = resolver.resolve("127.0.0.1", port);
    for (int i = 0; i < n; ++i) {
      auto ws = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(ioc);
      asio::connect(ws->next_layer(), endpoints);
      ws->handshake("127.0.0.1:" + port, "/api/ws?src=Bench&media=video");
      ws->write(asio::buffer(std::string(R"({"type":"mjpeg"})")));
      clients.push_back(std::move(ws));
    }
    const double cpu0 = CpuSeconds();
    std::vector<beast::flat_buffer> bufs(n);
    std::function<void(int)> read_one = [&](int i) {
      clients[i]->async_read(bufs[i], [&, i](beast::error_code ec, size_t) {
        if (ec) return;
        if (clients[i]->got_binary()) ++pictures;
        bufs[i].clear();
        read_one(i);
      });
    };
    for (int i = 0; i < n; ++i) read_one(i);
    ioc.run_for(kRun);
    for (auto& ws : clients) {
      beast::error_code ec;
      ws->next_layer().close(ec);
    }
    state.counters["pics_per_client"] = static_cast<double>(pictures.load()) / n;
    state.counters["raw_pics"] = raw;
    state.counters["process_cpu_pct"] = (CpuSeconds() - cpu0) * 100 /
                                      std::chrono::duration<double>(kRun).count();
    std::this_thread::sleep_for(1s);  // the source stops with its last client
  }
}
BENCHMARK(Clients)->Name("Clients")->Arg(1)->Arg(10)->Arg(100)->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vidaro

BENCHMARK_MAIN();
