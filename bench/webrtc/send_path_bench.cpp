// The relay's own share of serving WebRTC viewers: one H.264 stream of whole frames (about
// 8 Mb/s at 25 frames a second) repacketised into 1200-byte RTP packets and written to the
// bound tracks of 10, 100 and 500 viewers, whose write streams only count the bytes (no SRTP,
// no sockets). Beside it, copying the same packets once per viewer: the floor of any fan-out.
// Bytes per second are the bytes handed to the viewers' write streams.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "relay/core/packet.h"
#include "relay/pkg/h264/h264.h"
#include "relay/pkg/h264/rtp.h"
#include "relay/pkg/webrtc/track.h"

namespace {

using namespace vidaro;

constexpr size_t kFrameBytes = 40000;  // 8 Mb/s at 25 frames a second

struct Counting : rtc::RtpWriteStream {
  size_t bytes = 0;
  tiltara::Status WriteRtp(const rtc::rtp::Header& h, std::span<const uint8_t> payload) override {
    bytes += h.MarshalSize() + payload.size();
    return {};
  }
  tiltara::Status Write(std::span<const uint8_t> p) override {
    bytes += p.size();
    return {};
  }
};

core::PacketPtr Frame() {
  auto p = std::make_shared<core::Packet>();
  p->Version = 0;
  const uint32_t n = kFrameBytes - 4;
  p->Payload = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0x41};
  p->Payload.resize(kFrameBytes, 0x5a);
  return p;
}

void BM_ViewersSendPath(benchmark::State& state) {
  const size_t viewers = static_cast<size_t>(state.range(0));
  std::vector<std::shared_ptr<webrtc::Track>> tracks;
  std::vector<std::shared_ptr<Counting>> writers;
  std::vector<core::HandlerFunc> chains;
  core::Codec codec;
  codec.Name = "H264";
  codec.ClockRate = 90000;
  codec.PayloadType = core::kPayloadTypeRaw;
  for (size_t i = 0; i < viewers; ++i) {
    auto t = std::make_shared<webrtc::Track>("video");
    auto w = std::make_shared<Counting>();
    rtc::TrackBindContext ctx;
    ctx.ssrc = static_cast<uint32_t>(i + 1);
    ctx.write_stream = w;
    (void)t->Bind(ctx);
    core::HandlerFunc last = [t](const core::PacketPtr& p) { (void)t->WriteRTP(96, *p); };
    // Each viewer's sender has its chain, as AddTrack builds it.
    chains.push_back(h264::RepairAVCC(codec, h264::RTPPay(1200, last)));
    tracks.push_back(t);
    writers.push_back(w);
  }
  const auto frame = Frame();
  for (auto _ : state) {
    for (auto& c : chains) c(frame);
  }
  size_t bytes = 0;
  for (auto& w : writers) bytes += w->bytes;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ViewersSendPath)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_CopyPerViewer(benchmark::State& state) {
  const size_t viewers = static_cast<size_t>(state.range(0));
  const size_t packets = (kFrameBytes + 1199) / 1200;
  std::vector<uint8_t> src(1212, 0x5a), dst(1212);
  for (auto _ : state) {
    for (size_t v = 0; v < viewers; ++v) {
      for (size_t i = 0; i < packets; ++i) {
        std::copy(src.begin(), src.end(), dst.begin());
        benchmark::DoNotOptimize(dst.data());
      }
    }
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * viewers * packets * src.size()));
}
BENCHMARK(BM_CopyPerViewer)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
