// The WebRTC module's fan-out, measured. Run by hand:  build/bench/webrtc/webrtc_bench
// One row alone (for a profiler):  --benchmark_filter=Viewers/500/, and with
// WEBRTC_BENCH_RELAY_ONLY=1 in the environment the references are left out of it.
//
// Viewers/N: one 8 Mb/s H.264 stream (FFmpeg publishing a file over RTSP, paced at its own
// rate) played over "api/webrtc" by N light viewers of our stack in a process of their own
// (webrtc_viewers: ICE, DTLS, SRTP unprotection each). Figures, each over the same seconds:
//   relay_Gbps_per_cpu_s  delivered gigabits (unprotected RTP) per CPU-second of this process
//   raw_Gbps_per_cpu_s    one thread sending plain loopback UDP datagrams of the relay's mean
//                         packet size to N sockets at the relay's packet rate, one sendto each,
//                         per CPU-second of that thread. The relay sends each viewer's packets
//                         of a frame together (UDP GSO through sendmmsg), so it can beat this
//                         even with SRTP on top; the reference stays the plain way of sending.
//   gst_Gbps_per_cpu_s    GStreamer's webrtcbin behind a tee (gst_webrtc_server.py) serving the
//                         same file to the same viewers, its process's CPU (rows up to 10)
//   vs_raw, vs_gst        the relay's figure divided by each reference
//   relay_Gbps, viewers   what the viewers received in total, and how many received
//   failed                viewers whose connection reached "failed"
//   pkt_bytes             the mean RTP packet the viewers received (the raw reference's size)
//   load1                 the machine's one-minute load when the row started
// The relay's CPU includes FFmpeg's RTSP ingest, and, loopback delivering in the sender's
// context, the kernel's work of putting each datagram into its viewer's socket. The viewers'
// sockets read with UDP GRO, as the stack's sockets do: a frame the relay sends to a viewer as
// one GSO run is queued to it as one run (the raw reference's plain sockets take one datagram
// at a time). SRTP goes through libsrtp2 with AES-GCM sealed by OpenSSL (rtc_srtp_bench), a
// fixed share of every figure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "relay/modules/api/api.h"
#include "relay/modules/rtsp/rtsp.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/webrtc/webrtc.h"
#include "relay/pkg/rtc/address.h"
#include "relay/pkg/rtc/stun.h"
#include "support/loopback_stun.h"
#include "relay/pkg/shell/command.h"
#include "relay/relay.h"

namespace vidaro {
namespace {

using namespace std::chrono_literals;
using shell::Command;

constexpr double kSeconds = 6;  // of play measured per figure
constexpr int kGstViewers = 10;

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

double Load1() {
  std::ifstream f("/proc/loadavg");
  double load = 0;
  f >> load;
  return load;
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

// The 8 Mb/s file both servers serve (made once, kept in the temporary folder; the RTSP bench
// makes the same one).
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

using StunServer = tiltara::testing::LoopbackStun;

struct Figure {
  double gbits = 0;  // delivered in total
  double cpu_s = 0;
  long long packets = 0;
  int viewers = 0;
  int failed = 0;  // connections that reached "failed"
  double PerCpu() const { return cpu_s > 0 ? gbits / cpu_s : 0; }
  double MeanPacket() const { return packets > 0 ? gbits * 1e9 / 8 / static_cast<double>(packets) : 0; }
};

// What the viewers and the GStreamer server say goes on to ours.
void Stderr(std::span<const uint8_t> text) { (void)!::write(2, text.data(), text.size()); }

void ParseResult(const std::string& line, Figure& f) {
  long long bytes = 0;
  std::sscanf(line.c_str(), "bytes=%lld packets=%lld viewers=%d failed=%d", &bytes, &f.packets,
              &f.viewers, &f.failed);
  f.gbits = static_cast<double>(bytes) * 8 / 1e9;
}

// Runs the viewers against `url`; `cpu` reads the server's CPU-seconds so far.
Figure Play(const std::string& url, int viewers, const std::function<double()>& cpu) {
  Command cmd({WEBRTC_VIEWERS, url, std::to_string(viewers), std::to_string(kSeconds)});
  cmd.PipeStdout();
  cmd.SetStderr(Stderr);
  Figure f;
  if (!cmd.Start()) return f;
  if (ReadLine(cmd, 120s) != "ready") return f;
  const double cpu0 = cpu();
  const std::string result = ReadLine(cmd, std::chrono::seconds(static_cast<int>(kSeconds) + 30));
  f.cpu_s = cpu() - cpu0;
  ParseResult(result, f);
  (void)cmd.Wait();
  return f;
}

// The relay in this process, with FFmpeg publishing the file into the stream "bench".
std::string RelayUrl() {
  static const std::string url = [] {
    static StunServer* stun = new StunServer();
    api::SetListen("127.0.0.1:0");
    rtsp::RTSPSettings r;
    r.Listen = "127.0.0.1:0";
    rtsp::SetSettings(r);
    webrtc::Settings w;
    w.listen = "127.0.0.1:0";
    w.stun_host = "127.0.0.1";
    w.stun_port = stun->port();
    w.filters.Loopback = true;
    w.filters.IPs = std::vector<std::string>{"127.0.0.1"};
    w.filters.Networks = std::vector<std::string>{"udp4"};
    webrtc::SetSettings(w);
    Start("bench", {});
    auto stream = streams::New("bench", {});
    const std::string publish = "rtsp://127.0.0.1:" + rtsp::ServerPort() + "/bench";
    static Command publisher({"ffmpeg", "-hide_banner", "-v", "error", "-re", "-stream_loop", "-1",
                              "-i", MediaFile(), "-c", "copy", "-rtsp_transport", "tcp", "-f",
                              "rtsp", publish});
    (void)publisher.Start();
    for (int i = 0; i < 200 && stream->producers().empty(); i++) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);
    const std::string listen = api::ListenAddr();
    return "http://" + (listen.starts_with(":") ? "127.0.0.1" + listen : listen) +
           "/api/webrtc?src=bench";
  }();
  return url;
}

Figure Relay(int viewers) {
  return Play(RelayUrl(), viewers, [] { return CpuSeconds(RUSAGE_SELF); });
}

Figure Gstreamer(int viewers) {
  Command server({"/usr/bin/python3", "-B", GST_SERVER, MediaFile()});
  server.PipeStdout();
  server.SetStderr(Stderr);
  if (!server.Start()) return {};
  const std::string url = ReadLine(server, 30s);
  Figure f;
  if (url.starts_with("http://")) {
    const pid_t pid = server.Pid();
    f = Play(url, viewers, [pid] { return ProcessCpuSeconds(pid); });
  }
  (void)server.Close();
  return f;
}

// Datagrams of `size` bytes to `viewers` sockets, `rate` packets a second in all.
Figure RawUdp(int viewers, size_t size, double rate) {
  Command cmd({WEBRTC_VIEWERS, "raw", std::to_string(viewers), std::to_string(kSeconds)});
  cmd.PipeStdout();
  cmd.SetStderr(Stderr);
  Figure f;
  if (!cmd.Start()) return f;
  std::string ports = ReadLine(cmd, 30s);
  if (!ports.starts_with("ports=")) return f;
  std::vector<sockaddr_in> to;
  std::istringstream list(ports.substr(6));
  for (std::string p; std::getline(list, p, ',');) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(p)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.push_back(a);
  }
  std::atomic<bool> counting{false}, stop{false};
  std::atomic<double> cpu{0};
  std::thread sender([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<uint8_t> packet(size, 0x5a);
    packet[0] = 0x80;
    packet[1] = 96;
    double cpu0 = 0;
    bool was_counting = false;
    size_t next = 0;
    const auto start = std::chrono::steady_clock::now();
    long long sent = 0;
    // Bursts of about 32 datagrams, so that waking up does not outweigh the sends.
    const auto pause = std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::duration<double>(32 / rate)),
                                  std::chrono::microseconds(1000), std::chrono::microseconds(10000));
    while (!stop) {
      if (!was_counting && counting) {
        cpu0 = CpuSeconds(RUSAGE_THREAD);
        was_counting = true;
      }
      const double due = rate * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      for (; sent < static_cast<long long>(due); sent++, next = (next + 1) % to.size()) {
        (void)::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to[next]),
                       sizeof to[next]);
      }
      std::this_thread::sleep_for(pause);
    }
    cpu = CpuSeconds(RUSAGE_THREAD) - cpu0;
    ::close(fd);
  });
  if (ReadLine(cmd, 120s) == "ready") counting = true;
  const std::string result = ReadLine(cmd, std::chrono::seconds(static_cast<int>(kSeconds) + 30));
  stop = true;
  sender.join();
  (void)cmd.Wait();
  ParseResult(result, f);
  f.cpu_s = cpu;
  return f;
}

void Viewers(benchmark::State& state) {
  const int viewers = static_cast<int>(state.range(0));
  const bool relay_only = std::getenv("WEBRTC_BENCH_RELAY_ONLY") != nullptr;
  const double load = Load1();
  Figure relay, raw, gst;
  for (auto _ : state) {
    relay = Relay(viewers);
    if (relay_only) continue;
    const size_t size = relay.packets > 0 ? static_cast<size_t>(relay.MeanPacket()) : 1200;
    const double rate = relay.packets > 0 ? static_cast<double>(relay.packets) / kSeconds
                                          : viewers * 8e6 / 8 / 1200;
    raw = RawUdp(viewers, size, rate);
    if (viewers <= kGstViewers) gst = Gstreamer(viewers);
  }
  auto& c = state.counters;
  c["relay_Gbps_per_cpu_s"] = relay.PerCpu();
  c["relay_Gbps"] = relay.gbits / kSeconds;
  c["viewers"] = relay.viewers;
  c["failed"] = relay.failed;
  c["pkt_bytes"] = relay.MeanPacket();
  c["load1"] = load;
  if (relay_only) return;
  c["raw_Gbps_per_cpu_s"] = raw.PerCpu();
  c["vs_raw"] = raw.PerCpu() > 0 ? relay.PerCpu() / raw.PerCpu() : 0;
  if (viewers <= kGstViewers) {
    c["gst_Gbps_per_cpu_s"] = gst.PerCpu();
    c["gst_Gbps"] = gst.gbits / kSeconds;
    c["gst_viewers"] = gst.viewers;
    c["vs_gst"] = gst.PerCpu() > 0 ? relay.PerCpu() / gst.PerCpu() : 0;
  }
}
BENCHMARK(Viewers)->Arg(10)->Arg(100)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vidaro

BENCHMARK_MAIN();
