// Muxing a 1080p H.264 stream into fragmented MP4 (one fragment per frame), beside FFmpeg
// copying the same stream into fragmented MP4 in the same run; prints each one's bytes per
// second and the ratio. The stream is made once by FFmpeg's libx264 from its test pictures.
// FFmpeg's figure is a whole process (start, Annex B parsing, muxing, writing to /dev/null);
// ours is the relay's work per frame: access units in, fragments out.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "relay/core/codec.h"
#include "relay/pkg/h264/annexb/annexb.h"
#include "relay/pkg/h264/h264.h"
#include "relay/pkg/mp4/mp4.h"
#include "relay/pkg/shell/command.h"

namespace {

using namespace vidaro;
using namespace std::chrono_literals;
using V = std::vector<uint8_t>;

struct Source {
  std::string path;           // the Annex B file
  std::vector<V> frames;      // its access units, AVCC
  size_t bytes = 0;
  core::CodecPtr codec;
  bool ok = false;
};

const Source& Stream() {
  static const Source s = [] {
    Source s;
    char dir[] = "/tmp/mp4-bench-XXXXXX";
    if (!mkdtemp(dir)) return s;
    s.path = std::string(dir) + "/in.h264";
    auto made = shell::Command::Output(
        {"ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=1920x1080:rate=25", "-t", "20", "-pix_fmt", "yuv420p", "-c:v", "libx264",
         "-preset", "ultrafast", "-b:v", "8M", "-bf", "0", "-g", "50", "-f", "h264", s.path},
        300s);
    if (!made) {
      std::fprintf(stderr, "ffmpeg: %s\n", made.error().text().c_str());
      return s;
    }
    std::ifstream f(s.path, std::ios::binary);
    const V annexb((std::istreambuf_iterator<char>(f)), {});
    const V avcc = annexb::EncodeToAVCC(annexb);
    // One access unit per slice (x264 writes one slice per picture), with the parameter sets
    // and SEI in front of it.
    V au;
    annexb::WalkAVCC(avcc, [&](std::span<const uint8_t> u) {
      if (u.empty()) return true;
      annexb::AppendLength(au, u.size());
      au.insert(au.end(), u.begin(), u.end());
      const uint8_t type = u[0] & 0x1F;
      if (type == 1 || type == 5) {
        if (!s.codec) s.codec = h264::AVCCToCodec(au);
        s.bytes += au.size();
        s.frames.push_back(std::move(au));
        au.clear();
      }
      return true;
    });
    s.ok = !s.frames.empty() && s.codec;
    return s;
  }();
  return s;
}

void Ours(benchmark::State& state) {
  const Source& s = Stream();
  if (!s.ok) return state.SkipWithError("no stream");
  std::vector<core::Packet> packets(s.frames.size());
  for (size_t i = 0; i < s.frames.size(); ++i) {
    packets[i].Version = 0;
    packets[i].Timestamp = static_cast<uint32_t>(i * 3600);
    packets[i].Payload = s.frames[i];
  }
  for (auto _ : state) {
    mp4::Muxer m;
    m.AddTrack(s.codec);
    auto init = m.GetInit();
    benchmark::DoNotOptimize(init.ok());
    for (const auto& p : packets) {
      auto fragment = m.GetPayload(0, p);
      benchmark::DoNotOptimize(fragment.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(Ours)->Name("MP4/Muxer")->Unit(benchmark::kMillisecond);

void FFmpegCopy(benchmark::State& state) {
  const Source& s = Stream();
  if (!s.ok) return state.SkipWithError("no stream");
  for (auto _ : state) {
    auto out = shell::Command::Output(
        {"ffmpeg", "-hide_banner", "-v", "error", "-f", "h264", "-framerate", "25", "-i", s.path,
         "-c", "copy", "-movflags", "frag_every_frame+empty_moov+default_base_moof", "-f", "mp4",
         "-y", "/dev/null"},
        120s);
    if (!out) return state.SkipWithError(out.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(FFmpegCopy)->Name("MP4/FFmpegCopy")->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(5);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double ours = rate_["MP4/Muxer"];
    double theirs = 0;
    for (const auto& [name, rate] : rate_) {
      if (name.starts_with("MP4/FFmpegCopy")) theirs = rate;
    }
    if (ours > 0 && theirs > 0) {
      std::printf("muxer %8.1f MB/s   ffmpeg -c copy %8.1f MB/s   ratio %.1f (goal 2.0)\n",
                  ours / 1e6, theirs / 1e6, ours / theirs);
    }
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
