// MPEG-TS demultiplexing of a real FFmpeg stream (720p H.264 + AAC) in memory, beside FFmpeg
// itself demultiplexing the same file (-c copy -f null) in the same run; prints each one's
// bytes per second and the ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "relay/pkg/mpegts/demuxer.h"
#include "relay/pkg/shell/command.h"
#include "rate_reporter.h"

namespace {

using namespace std::chrono_literals;
using namespace vidaro;

const std::string& FilePath() {
  static const std::string path = [] {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/demux-bench-XXXXXX";
    std::string p = std::string(mkdtemp(dir)) + "/stream.ts";
    auto made = shell::Command::Output(
        {"ffmpeg", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
         "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
         "-t", "20", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "4M", "-c:a", "aac", "-f",
         "mpegts", "-y", p},
        300s);
    // A failed encode is only reported: if no file was written, File() is empty, the demuxer's
    // rate is zero and Summary prints nothing.
    if (!made) std::fprintf(stderr, "ffmpeg: %s\n", made.error().text().c_str());
    return p;
  }();
  return path;
}

const std::vector<uint8_t>& File() {
  // Held in memory so that the demuxer's time includes no disk reads.
  static const std::vector<uint8_t> bytes = [] {
    std::ifstream f(FilePath(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }();
  return bytes;
}

void Ours(benchmark::State& state) {
  const auto& file = File();
  size_t units = 0;
  for (auto _ : state) {
    // A new demuxer for each pass, so no stream state carries over from the end of the file to its
    // start.
    mpegts::Demuxer d;
    mpegts::Packets out;
    // Only whole packets are fed: with 188-byte packets, 400 bytes would give offsets 0 and 188
    // and leave the last 24.
    for (size_t at = 0; at + mpegts::kPacketSize <= file.size(); at += mpegts::kPacketSize) {
      out.clear();
      (void)d.Feed(std::span(file).subspan(at, mpegts::kPacketSize), out);
      units += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
  state.counters["units"] = static_cast<double>(units) / static_cast<double>(state.iterations());
}
BENCHMARK(Ours)->Name("MPEGTS/Demuxer")->Unit(benchmark::kMillisecond);

// The whole file, and (its start-up and probe alone) its first frame only.
void FFmpeg(benchmark::State& state) {
  const size_t size = File().size();
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-v", "error", "-i", FilePath(),
                                   "-c", "copy", "-f", "null", "-"};
  // ffmpeg applies options to the output named after them, so these go in before the closing "-f
  // null -".
  if (state.range(0) == 0) argv.insert(argv.end() - 3, {"-frames:v", "1"});
  for (auto _ : state) {
    auto r = shell::Command::Output(argv, 120s);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  // The one-frame run also reports the full file size. Its rate is no real throughput, but lets
  // Summary get the seconds back as size / rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
// The work is done in a child process, whose CPU time is not this thread's, so wall time is
// measured.
BENCHMARK(FFmpeg)->Name("MPEGTS/FFmpegCopy")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(5);

void Summary(bench::RateReporter::Rates& rate) {
  const double ours = rate["MPEGTS/Demuxer"];
  double whole = 0, startup = 0;
  for (const auto& [name, r] : rate) {
    // Matched by prefix because the library appends the iteration and real-time settings to the
    // name after the argument.
    if (name.starts_with("MPEGTS/FFmpegCopy/1/")) whole = r;
    if (name.starts_with("MPEGTS/FFmpegCopy/0/")) startup = r;
  }
  if (ours <= 0 || whole <= 0) return;
  std::printf("demuxer %8.1f MB/s   ffmpeg -c copy %8.1f MB/s   ratio %.2f of ffmpeg\n",
              ours / 1e6, whole / 1e6, ours / whole);
  // Without FFmpeg's start-up and probe (the run that stops after one frame).
  const double size = static_cast<double>(File().size());
  // Seconds per run, less the start-up: for a 10 MB file, 100 MB/s whole and 200 MB/s start-up
  // give 0.10 - 0.05 = 0.05 s, so 200 MB/s net. Zero or less, from a missing or slower start-up
  // run, drops the second line.
  const double net = startup > 0 ? size / whole - size / startup : 0;
  if (net > 0) {
    std::printf("demuxer %8.1f MB/s   ffmpeg -c copy without start-up %8.1f MB/s   ratio %.2f\n",
                ours / 1e6, size / net / 1e6, ours / (size / net));
  }
}

}  // namespace

// The clip is made before any benchmark runs, and its directory is removed last because each
// ffmpeg run opens the file by path.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)File();
  bench::RateReporter reporter(Summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  (void)shell::Command::Output({"rm", "-rf", FilePath().substr(0, FilePath().rfind('/'))}, 10s);
  return 0;
}
