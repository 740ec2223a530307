// H.265 depacketiser over a packet sequence: no frame longer than its bound; and a frame made
// from the input, packetised and depacketised again, comes back whole.
#include "fuzz_input.h"
#include "relay/pkg/h265/rtp.h"
#include "rtp_feed.h"

using namespace vidaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::Input in(data, size);
  if (in.Byte() & 1) {
    fuzz::DepayWithinBound(in, h265::RTPDepay);
    return 0;
  }
  const uint16_t limit = static_cast<uint16_t>(4 + in.U16() % 3000);
  const auto frame = fuzz::BuildFrame(
      in,
      [](uint8_t kind) {
        // TRAIL_R or IDR_W_RADL, layer 0, temporal id 1..3.
        return std::vector<uint8_t>{kind & 1 ? uint8_t{0x26} : uint8_t{0x02},
                                    static_cast<uint8_t>(1 + (kind >> 1) % 3)};
      },
      3);
  fuzz::PayThenDepay(frame, limit, h265::RTPPay, h265::RTPDepay);
  return 0;
}
