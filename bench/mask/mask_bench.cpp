// The masking of secrets (tcp::MaskCredentials) on the texts it sees most: a transcoder's
// standard error, which it masks chunk by chunk as the process writes. Bytes per second of
// each, beside a plain copy of the same text into a new string (what the masker must do at
// the least), and the ratio. Run by hand:  build/bench/mask/mask_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "rate_reporter.h"

#include "relay/modules/exec/stderr_keeper.h"
#include "relay/pkg/tcp/url.h"

namespace {

// Progress lines: no address, no parameter; most of what a transcoder writes.
std::string Progress() {
  std::string s;
  while (s.size() < 400) {
    s += "frame=  123 fps= 25 q=-1.0 size=    1024kB time=00:00:05.00 bitrate=1677.7kbits/s "
         "speed=1x    \r";
  }
  return s;
}

const std::string kAddressLine =
    "[rtsp @ 0x55d0c0a1b2c0] method DESCRIBE failed: 401 Unauthorized "
    "rtsp://admin:Qz7xKv9@10.0.0.5:554/ch1?channel=1&token=abc: Server returned 401\n";

// The longest line the keeper masks, an address at its end.
const std::string kLongLine = std::string(4000, ' ') + kAddressLine;

void Mask(benchmark::State& state, const std::string& text, bool cut) {
  for (auto _ : state) {
    std::string out = cut ? vidaro::tcp::MaskCutCredentials(text)
                          : vidaro::tcp::MaskCredentials(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The reference: the same bytes copied into a new string, as the masker's answer is.
void BM_Copy(benchmark::State& state) {
  static const std::string text = Progress();
  for (auto _ : state) {
    std::string out(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Progress(benchmark::State& state) {
  static const std::string text = Progress();
  Mask(state, text, false);
}
void BM_ProgressCut(benchmark::State& state) {
  static const std::string text = Progress();
  Mask(state, text, true);
}
void BM_AddressLine(benchmark::State& state) { Mask(state, kAddressLine, false); }
void BM_LongLineCut(benchmark::State& state) { Mask(state, kLongLine, true); }

// The keeper as a process feeds it: chunks of a few hundred bytes, each followed by a look at
// the kept text (an error answer being built).
void BM_KeeperChunks(benchmark::State& state) {
  static const std::string text = Progress() + kAddressLine;
  for (auto _ : state) {
    vidaro::exec::StderrKeeper keeper([](std::string_view line) { benchmark::DoNotOptimize(line); });
    for (size_t at = 0; at < text.size(); at += 97) {
      const std::string_view part = std::string_view(text).substr(at, 97);
      keeper.Write({reinterpret_cast<const uint8_t*>(part.data()), part.size()});
      std::string kept = keeper.String();
      benchmark::DoNotOptimize(kept);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Copy);
BENCHMARK(BM_Progress);
BENCHMARK(BM_ProgressCut);
BENCHMARK(BM_AddressLine);
BENCHMARK(BM_LongLineCut);
BENCHMARK(BM_KeeperChunks);

void Summary(bench::RateReporter::Rates& rate) {
  const double copy = rate["BM_Copy"];
  for (const char* name :
       {"BM_Progress", "BM_ProgressCut", "BM_AddressLine", "BM_LongLineCut", "BM_KeeperChunks"}) {
    if (copy <= 0 || rate[name] <= 0) continue;
    std::printf("%-16s %9.1f MB/s   copy %9.1f MB/s   ratio %.4f of copy\n", name,
                rate[name] / 1e6, copy / 1e6, rate[name] / copy);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RateReporter reporter(Summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
