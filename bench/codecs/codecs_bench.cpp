// H.264 RTP packetising and depacketising of 1080p-sized access units, beside a plain copy of
// the same bytes in the same run; prints each one's bytes per second and the ratio to the copy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "relay/pkg/h264/h264.h"
#include "relay/pkg/h264/rtp.h"
#include "rate_reporter.h"

namespace {

using namespace vidaro;
using V = std::vector<uint8_t>;

// A group of pictures as x264 makes at 1080p and a few Mbit/s: an IDR of 250 KB and P
// frames of 40 KB, slice bytes without start-code-like runs.
const std::vector<V>& Frames() {
  // Built on the first call and shared by the three benchmarks; the fixed seed gives the same
  // bytes in each run, so rates can be compared between runs.
  static const std::vector<V> frames = [] {
    std::mt19937 rng(1);
    auto unit = [&](uint8_t header, size_t n) {
      V u(n);
      u[0] = header;
      // 1 + rng() % 255 lies in 1..255, so no zero byte follows the header and a start code such
      // as 00 00 01 cannot appear inside a unit.
      for (size_t i = 1; i < n; ++i) u[i] = static_cast<uint8_t>(1 + rng() % 255);
      return u;
    };
    std::vector<V> out;
    // The low five bits of the header byte are the NAL type: 0x67 gives 7 (SPS), 0x68 gives 8
    // (PPS), 0x65 gives 5 (IDR slice) and 0x41 below gives 1 (non-IDR slice).
    out.push_back(h264::JoinNALU({unit(0x67, 25), unit(0x68, 6), unit(0x65, 250'000)}));
    for (int i = 0; i < 29; ++i) out.push_back(h264::JoinNALU({unit(0x41, 40'000)}));
    return out;
  }();
  return frames;
}

// The three benchmarks all report this sum per pass, input bytes without RTP overhead, so their
// rates differ only by time.
size_t TotalBytes() {
  size_t n = 0;
  for (const auto& f : Frames()) n += f.size();
  return n;
}

core::PacketPtr WholeFrame(const V& f, uint32_t ts) {
  auto p = std::make_shared<core::Packet>();
  p->Version = 0;
  p->Timestamp = ts;
  p->Payload = f;
  return p;
}

void Memcpy(benchmark::State& state) {
  // Must hold the largest frame, the first one: 25 + 6 + 250,000 bytes plus what JoinNALU adds.
  V dst(300'000);
  for (auto _ : state) {
    for (const auto& f : Frames()) {
      std::memcpy(dst.data(), f.data(), f.size());
      benchmark::DoNotOptimize(dst.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}
BENCHMARK(Memcpy)->Name("H264/Memcpy");

void Pay(benchmark::State& state) {
  std::vector<core::PacketPtr> in;
  // At H.264's 90 kHz RTP clock 3000 ticks are 1/30 s, so frame 2 gets 6000. The packets are made
  // here to keep their allocation out of the timed loop.
  for (size_t i = 0; i < Frames().size(); ++i) in.push_back(WholeFrame(Frames()[i], i * 3000));
  size_t packets = 0;
  auto pay = h264::RTPPay(1200, [&](const core::PacketPtr& p) {
    ++packets;
    benchmark::DoNotOptimize(p.get());
  });
  for (auto _ : state) {
    for (const auto& p : in) pay(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
  state.counters["packets"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
}
BENCHMARK(Pay)->Name("H264/Pay");

void Depay(benchmark::State& state) {
  std::vector<core::PacketPtr> rtp;
  auto pay = h264::RTPPay(1200, [&](const core::PacketPtr& p) { rtp.push_back(p); });
  // Packetising is done before the timing starts, so the loop below measures depacketising alone.
  for (size_t i = 0; i < Frames().size(); ++i) pay(WholeFrame(Frames()[i], i * 3000));
  size_t frames = 0;
  auto depay = h264::RTPDepay(core::Codec{}, [&](const core::PacketPtr& p) {
    ++frames;
    benchmark::DoNotOptimize(p->Payload.data());
  });
  for (auto _ : state) {
    for (const auto& p : rtp) depay(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
  state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(Depay)->Name("H264/Depay");

void Summary(bench::RateReporter::Rates& rate) {
  const double copy = rate["H264/Memcpy"];
  for (const char* name : {"H264/Pay", "H264/Depay"}) {
    // A benchmark without a positive rate gets no line, which also keeps the division by copy
    // valid.
    if (copy <= 0 || rate[name] <= 0) continue;
    std::printf("%-12s %8.2f GB/s   memcpy %8.2f GB/s   ratio %.3f of memcpy\n", name,
                rate[name] / 1e9, copy / 1e9, rate[name] / copy);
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
