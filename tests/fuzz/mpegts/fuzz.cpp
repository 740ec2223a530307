// The transport stream demultiplexer over any run of 188-byte packets; the first byte picks
// whether the packets get a valid sync byte, so the fuzzer also reaches the tables and PES.
#include "fuzz_input.h"
#include "relay/pkg/mpegts/demuxer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vidaro::mpegts;
  fuzz::Input in(data, size);
  const bool force_sync = in.Byte() & 1;
  Demuxer d;
  Packets out;
  std::vector<uint8_t> ts(kPacketSize);
  size_t fed = 0;
  while (!in.Empty()) {
    auto chunk = in.Take(kPacketSize);
    std::fill(ts.begin(), ts.end(), 0xFF);
    std::copy(chunk.begin(), chunk.end(), ts.begin());
    if (force_sync) ts[0] = 0x47;
    out.clear();
    fed += kPacketSize;
    if (!d.Feed(ts, out).ok()) continue;
    for (const auto& p : out) {
      // Length prefixes in place of 3-byte start codes grow a unit, but never doubles it.
      fuzz::Check(p->Payload.size() <= 2 * fed, "payload made of bytes that were fed");
    }
  }
  return 0;
}
