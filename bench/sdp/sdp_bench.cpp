// Reading session descriptions (UnmarshalSDP): a camera's, the largest the bounds let in, and
// the 1 MB ones a hostile peer sends (refused, or repaired when malformed). Bytes per second
// of each. Run by hand:  build/bench/sdp/sdp_bench
#include <benchmark/benchmark.h>

#include <string>

#include "relay/pkg/rtsp/sdp.h"

namespace {

using vidaro::rtsp::UnmarshalSDP;

const std::string kCamera =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Media Presentation\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "a=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==\r\n"
    "a=control:trackID=1\r\nm=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=control:trackID=2\r\na=sendonly\r\n";

// Every media at the bounds: 128 formats, 1024 attributes, H.264 without format parameters
// (which are then looked for in the whole description).
std::string AtTheBounds() {
  std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (int m = 0; m < 64; m++) {
    s += "m=video 0 RTP/AVP";
    for (int f = 0; f < 128; f++) s += " " + std::to_string(f);
    s += "\r\n";
    for (int a = 0; a < 1024; a++) s += "a=rtpmap:" + std::to_string(a % 128) + " H264/90000\r\n";
  }
  return s;
}

// One media line of 100,000 formats and 160,000 attribute lines.
std::string ManyFormats() {
  std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 0 RTP/AVP";
  for (int i = 0; i < 100000; i++) s += " 96";
  s += "\r\n";
  for (int i = 0; i < 160000; i++) s += "a=x\n";
  return s;
}

// A malformed description of 250,000 session names before its media.
std::string ManySessionNames() {
  std::string s = "garbage\n";
  for (int i = 0; i < 250000; i++) s += "s=x\n";
  return s + "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n";
}

void Read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto medias = UnmarshalSDP(text);
    benchmark::DoNotOptimize(medias);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Camera(benchmark::State& state) { Read(state, kCamera); }
void BM_AtTheBounds(benchmark::State& state) {
  static const std::string text = AtTheBounds();
  Read(state, text);
}
void BM_ManyFormats(benchmark::State& state) {
  static const std::string text = ManyFormats();
  Read(state, text);
}
void BM_ManySessionNames(benchmark::State& state) {
  static const std::string text = ManySessionNames();
  Read(state, text);
}

BENCHMARK(BM_Camera);
BENCHMARK(BM_AtTheBounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyFormats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManySessionNames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
