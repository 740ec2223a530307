// The RFC 3640 depacketiser fed a sequence of RTP payloads (each behind a 2-byte length):
// never a unit above 13 bits of size; pay then depay gives back every frame.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "relay/pkg/aac/aac.h"

using namespace vidaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> chunks;
  for (size_t at = 0; at + 2 <= size;) {
    size_t n = std::min(size_t{data[at]} << 8 | data[at + 1], size - at - 2);
    chunks.emplace_back(data + at + 2, data + at + 2 + n);
    at += 2 + n;
  }
  auto depay = aac::RTPDepay([](const core::PacketPtr& p) {
    if (p->Payload.size() > aac::kMaxUnitSize) abort();
  });
  for (const auto& c : chunks) {
    auto p = std::make_shared<core::Packet>();
    p->Payload = c;
    depay(p);
  }
  std::vector<uint8_t> back;
  bool got = false;
  auto round = aac::RTPDepay([&](const core::PacketPtr& p) {
    back = p->Payload;
    got = true;
  });
  auto pay = aac::RTPPay(round);
  for (const auto& c : chunks) {
    got = false;
    auto p = std::make_shared<core::Packet>();
    p->Version = 0;
    p->Payload = c;
    pay(p);
    if (c.empty() || c.size() > aac::kMaxUnitSize) {
      if (got) abort();
      continue;
    }
    std::span<const uint8_t> want(c);
    if (aac::IsADTS(want)) {
      const size_t header = aac::ADTSHeaderSize(want);
      if (want.size() < header) {  // a CRC without room: no frame
        if (got) abort();
        continue;
      }
      want = want.subspan(header);
    }
    if (!got || !std::equal(want.begin(), want.end(), back.begin(), back.end())) abort();
  }
  return 0;
}
