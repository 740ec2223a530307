// The Annex B producer cutting a raw H.264 stream that arrives in 64 KiB pieces, with one long
// access unit (no frame start for N MiB) between two short ones: the cost of finding the next
// frame start must grow with the bytes, not with the bytes times the pieces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "relay/core/connection.h"
#include "relay/core/io.h"
#include "relay/pkg/magic/producers.h"

namespace {

using namespace vidaro;

// The stream's head for format detection.
class HeadReader : public core::Reader {
 public:
  explicit HeadReader(std::vector<uint8_t> head) : head_(std::move(head)) {}
  core::IoResult Read(core::MutableBytes dst) override {
    if (at_ == head_.size()) return {0, core::Eof()};
    const size_t n = std::min(dst.size(), head_.size() - at_);
    std::memcpy(dst.data(), head_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }

 private:
  std::vector<uint8_t> head_;
  size_t at_ = 0;
};

void LongUnit(benchmark::State& state) {
  const size_t long_size = static_cast<size_t>(state.range(0)) << 20;
  std::vector<uint8_t> head = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA,
                               0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65};
  head.resize(300, 0x11);
  std::vector<uint8_t> stream = head;
  const uint8_t slice[] = {0, 0, 0, 1, 0x41};
  stream.insert(stream.end(), slice, slice + 5);
  stream.resize(stream.size() + long_size, 0x55);
  stream.insert(stream.end(), slice, slice + 5);
  stream.resize(stream.size() + 1000, 0x66);
  constexpr size_t kPiece = 64 * 1024;
  for (auto _ : state) {
    auto prod = magic::Open(std::make_shared<HeadReader>(head));
    if (!prod) {
      state.SkipWithError(prod.error().text().c_str());
      return;
    }
    auto* fed = dynamic_cast<core::FedProducer*>(prod->get());
    for (size_t at = 0; at < stream.size(); at += kPiece) {
      const size_t n = std::min(kPiece, stream.size() - at);
      if (Status s = fed->Feed(core::Bytes(stream.data() + at, n)); !s) {
        state.SkipWithError(s.error().text().c_str());
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(LongUnit)->Name("AnnexB/LongUnitIn64KiBPieces")->Arg(1)->Arg(8)->Arg(31)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
