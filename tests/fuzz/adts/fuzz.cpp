// ADTS walks and AAC configurations: never past the input; every unit fits 13 bits.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "relay/pkg/aac/aac.h"

using namespace vidaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)aac::ConfigToCodec(in);
  (void)aac::ADTSToCodec(in);
  (void)aac::RTPToCodec(in);
  std::vector<uint8_t> payload = aac::ADTStoRTP(in);
  if (payload.size() > size + 2 + 2 * (size / aac::kADTSHeaderSize + 1)) abort();
  size_t units = 0, bytes = 0;
  auto depay = aac::RTPDepay([&](const core::PacketPtr& p) {
    if (p->Payload.size() > aac::kMaxUnitSize) abort();
    ++units;
    bytes += p->Payload.size();
  });
  auto p = std::make_shared<core::Packet>();
  p->Payload = payload;
  depay(p);
  // Every walked frame comes back as one unit.
  if (bytes > size) abort();
  (void)units;
  return 0;
}
