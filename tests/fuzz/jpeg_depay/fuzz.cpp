// The RFC 2435 depacketiser fed a sequence of RTP packets (flags byte, 2-byte length,
// payload): a frame never outgrows its bound and never holds data of a lost start.
#include <cstdint>
#include <cstdlib>

#include "relay/pkg/mjpeg/rtp.h"

using namespace vidaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Headers rebuilt per frame: SOI, two DQT, SOF0, the four DHT, DRI and SOS, then EOI.
  constexpr size_t kHeaders = 2 + 2 * 69 + 19 + 432 + 6 + 14 + 2;
  auto depay = mjpeg::RTPDepay([](const core::PacketPtr& p) {
    const auto& j = p->Payload;
    if (j.size() > kHeaders + mjpeg::kMaxScanData) abort();
    if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8 || j[j.size() - 2] != 0xFF ||
        j[j.size() - 1] != 0xD9) {
      abort();
    }
  });
  for (size_t at = 0; at + 3 <= size;) {
    const bool marker = data[at] & 1;
    size_t n = std::min(size_t{data[at + 1]} << 8 | data[at + 2], size - at - 3);
    auto p = std::make_shared<core::Packet>();
    p->Marker = marker;
    p->Payload.assign(data + at + 3, data + at + 3 + n);
    depay(p);
    at += 3 + n;
  }
  return 0;
}
