#ifndef TILTARA_TESTS_FUZZ_RTP_FEED_H_
#define TILTARA_TESTS_FUZZ_RTP_FEED_H_

#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "relay/core/packet.h"

namespace fuzz {

// Input for a depacketiser: packets of [flags][2-byte length][payload]; flags bit 0 is the
// marker, bits 1-2 step the sequence number by 0..3 (0 repeats one, 2 and 3 lose some).
inline void FeedPackets(Input& in, const vidaro::core::HandlerFunc& h, size_t* max_payload) {
  uint16_t seq = 100;
  while (!in.Empty()) {
    const uint8_t flags = in.Byte();
    auto payload = in.Take(in.U16());
    auto p = std::make_shared<vidaro::core::Packet>();
    p->Marker = flags & 1;
    seq = static_cast<uint16_t>(seq + ((flags >> 1) & 3));
    p->SequenceNumber = seq;
    p->Timestamp = 90 * seq;
    p->Payload.assign(payload.begin(), payload.end());
    if (payload.size() > *max_payload) *max_payload = payload.size();
    h(p);
  }
}

// Units for a pay-then-depay check: [kind][2-byte length] per unit, the header made by
// `header(kind)` and the length's bytes of filler (a kind and a fill the depacketisers keep).
template <class Header>
std::vector<uint8_t> BuildFrame(Input& in, Header header, size_t min_unit) {
  std::vector<uint8_t> avcc;
  for (int i = 0; i < 8 && !in.Empty(); ++i) {
    std::vector<uint8_t> unit = header(in.Byte());
    const size_t n = min_unit + in.U16() % 6000;
    for (size_t j = unit.size(); j < n; ++j) unit.push_back(static_cast<uint8_t>(j * 31 + i));
    for (int s = 24; s >= 0; s -= 8) avcc.push_back(static_cast<uint8_t>(unit.size() >> s));
    avcc.insert(avcc.end(), unit.begin(), unit.end());
  }
  return avcc;
}

}  // namespace fuzz

#endif  // TILTARA_TESTS_FUZZ_RTP_FEED_H_
