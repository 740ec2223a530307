// The RTSP server's fan-out, measured. Run by hand:  build/bench/rtsp/rtsp_bench
//
// Fanout/N: one published 8 Mb/s H.264 stream (FFmpeg publishing a file with ANNOUNCE/RECORD,
// paced at its own rate) played by N light RTSP players in a process of their own
// (rtsp_readers). Figures, each over the same seconds of play:
//   relay_Gbps_per_cpu_s  delivered gigabits per CPU-second of this process (the relay alone)
//   gst_Gbps_per_cpu_s    the same for GStreamer's RTSP server serving the same file to the
//                         same players (gst_server.py, its process's CPU)
//   raw_Gbps_per_cpu_s    plain loopback TCP: one thread writing 64 KiB blocks to N sockets
//                         read by the same reader program, per CPU-second of that thread
//   vs_gst, vs_raw        the relay's figure divided by each reference
//   *_Gbps                what the players received, in total
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "relay/core/socket.h"
#include "relay/modules/api/api.h"
#include "relay/modules/rtsp/rtsp.h"
#include "relay/modules/streams/streams.h"
#include "relay/pkg/shell/command.h"
#include "relay/relay.h"

namespace vidaro {
namespace {

using namespace std::chrono_literals;
using shell::Command;

constexpr double kSeconds = 8;  // of play measured per figure

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(f)), {});
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One line of a command's output, "" when it ended or `limit` passed.
std::string ReadLine(Command& cmd, std::chrono::seconds limit) {
  std::string line;
  uint8_t c;
  const auto deadline = Command::Clock::now() + limit;
  for (;;) {
    auto n = cmd.ReadStdout({&c, 1}, deadline);
    if (!n || *n == 0) return "";
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
}

// The 8 Mb/s file both servers serve (made once, kept in the temporary folder).
const std::string& MediaFile() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / "rtsp_bench_8M_v1.ts").string();
    if (!std::filesystem::exists(p)) {
      std::fprintf(stderr, "making %s (once)...\n", p.c_str());
      auto out = Command::Output(
          {"ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
           "testsrc2=size=1280x720:rate=25,noise=alls=12:allf=t", "-t", "60", "-c:v", "libx264",
           "-preset", "ultrafast", "-profile:v", "baseline", "-b:v", "8M", "-minrate", "8M",
           "-maxrate", "8M", "-bufsize", "2M", "-x264-params", "nal-hrd=cbr", "-g", "50",
           "-f", "mpegts", p + ".part"},
          600s);
      if (out) std::filesystem::rename(p + ".part", p);
    }
    return p;
  }();
  return path;
}

struct Figure {
  double gbits = 0;  // delivered in total
  double cpu_s = 0;
  int players = 0;
  double PerCpu() const { return cpu_s > 0 ? gbits / cpu_s : 0; }
};

// Runs the players against `url`; `cpu` reads the server's CPU-seconds so far.
Figure Play(const std::string& url, int players, const std::function<double()>& cpu) {
  Command readers({RTSP_READERS, url, std::to_string(players), std::to_string(kSeconds)});
  readers.PipeStdout();
  Figure f;
  if (!readers.Start()) return f;
  if (ReadLine(readers, 60s) != "ready") return f;
  const double cpu0 = cpu();
  const std::string result = ReadLine(readers, std::chrono::seconds(static_cast<int>(kSeconds) + 30));
  f.cpu_s = cpu() - cpu0;
  long long bytes = 0;
  std::sscanf(result.c_str(), "bytes=%lld players=%d", &bytes, &f.players);
  f.gbits = static_cast<double>(bytes) * 8 / 1e9;
  (void)readers.Wait();
  return f;
}

// The relay in this process, with FFmpeg publishing the file into the stream "bench".
std::string RelayUrl() {
  static const std::string url = [] {
    api::SetListen("127.0.0.1:0");
    rtsp::RTSPSettings s;
    s.Listen = "127.0.0.1:0";
    rtsp::SetSettings(s);
    Start("bench", {});
    auto stream = streams::New("bench", {});
    std::string u = "rtsp://127.0.0.1:" + rtsp::ServerPort() + "/bench";
    static Command publisher({"ffmpeg", "-hide_banner", "-v", "error", "-re", "-stream_loop", "-1",
                              "-i", MediaFile(), "-c", "copy", "-rtsp_transport", "tcp", "-f",
                              "rtsp", u});
    (void)publisher.Start();
    for (int i = 0; i < 200 && stream->producers().empty(); i++) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);
    return u;
  }();
  return url;
}

Figure Relay(int players) {
  return Play(RelayUrl(), players, [] { return CpuSeconds(RUSAGE_SELF); });
}

Figure Gstreamer(int players) {
  Command server({"/usr/bin/python3", GST_SERVER, MediaFile()});
  server.PipeStdout();
  if (!server.Start()) return {};
  const std::string url = ReadLine(server, 30s);
  Figure f;
  if (url.starts_with("rtsp://")) {
    const pid_t pid = server.Pid();
    f = Play(url, players, [pid] { return ProcessCpuSeconds(pid); });
  }
  (void)server.Close();
  return f;
}

Figure RawTcp(int players) {
  auto listener = core::ListenTcp("127.0.0.1", 0);
  Figure f;
  if (!listener) return f;
  const int port = listener->local_endpoint().port();
  Command readers({RTSP_READERS, "raw://127.0.0.1:" + std::to_string(port),
                   std::to_string(players), std::to_string(kSeconds)});
  readers.PipeStdout();
  if (!readers.Start()) return f;
  std::vector<int> fds;
  for (int i = 0; i < players; i++) {
    boost::system::error_code ec;
    auto sock = listener->accept(ec);
    if (ec) break;
    fds.push_back(sock.release());
  }
  std::atomic<bool> ready{false}, stop{false};
  std::atomic<double> cpu{0};
  std::thread sender([&] {
    std::vector<char> block(65536, 'x');
    double cpu0 = 0;
    bool counting = false;
    while (!stop) {
      if (!counting && ready) {
        cpu0 = CpuSeconds(RUSAGE_THREAD);
        counting = true;
      }
      for (int fd : fds) (void)::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    cpu = CpuSeconds(RUSAGE_THREAD) - cpu0;
  });
  if (ReadLine(readers, 60s) == "ready") ready = true;
  const std::string result = ReadLine(readers, std::chrono::seconds(static_cast<int>(kSeconds) + 30));
  stop = true;
  sender.join();
  for (int fd : fds) ::close(fd);
  (void)readers.Wait();
  long long bytes = 0;
  std::sscanf(result.c_str(), "bytes=%lld players=%d", &bytes, &f.players);
  f.gbits = static_cast<double>(bytes) * 8 / 1e9;
  f.cpu_s = cpu;
  return f;
}

void Fanout(benchmark::State& state) {
  const int players = static_cast<int>(state.range(0));
  Figure relay, gst, raw;
  for (auto _ : state) {
    relay = Relay(players);
    gst = Gstreamer(players);
    raw = RawTcp(players);
  }
  auto& c = state.counters;
  c["relay_Gbps_per_cpu_s"] = relay.PerCpu();
  c["gst_Gbps_per_cpu_s"] = gst.PerCpu();
  c["raw_Gbps_per_cpu_s"] = raw.PerCpu();
  c["vs_gst"] = gst.PerCpu() > 0 ? relay.PerCpu() / gst.PerCpu() : 0;
  c["vs_raw"] = raw.PerCpu() > 0 ? relay.PerCpu() / raw.PerCpu() : 0;
  c["relay_Gbps"] = relay.gbits / kSeconds;
  c["gst_Gbps"] = gst.gbits / kSeconds;
  c["relay_players"] = relay.players;
  c["gst_players"] = gst.players;
}
BENCHMARK(Fanout)->Arg(10)->Arg(100)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vidaro

BENCHMARK_MAIN();
