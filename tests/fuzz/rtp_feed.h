#ifndef TILTARA_TESTS_FUZZ_RTP_FEED_H_
#define TILTARA_TESTS_FUZZ_RTP_FEED_H_

#include <algorithm>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "relay/core/packet.h"
#include "relay/pkg/h264/rtp.h"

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

// Feeds the packets of `in` to a depacketiser made by `make(sink)` and checks every frame it
// sends against the bound: the gathering buffer's limit plus one packet's AVCC bytes (at most
// twice an aggregation packet's payload) or one fragmented unit.
template <class Make>
void DepayWithinBound(Input& in, Make make) {
  size_t max_payload = 0;
  auto depay = make([&](const vidaro::core::PacketPtr& p) {
    Check(p->Version == 0, "whole frame");
    Check(p->Payload.size() <= vidaro::h264::kMaxFrameBuffer + 64 +
                                   std::max(vidaro::h264::kMaxFragmentedUnit, 2 * max_payload),
          "frame within its bound");
  });
  FeedPackets(in, depay, &max_payload);
}

// A frame through a packetiser (payload limit `limit`) into a depacketiser comes back whole.
template <class Pay, class Make>
void PayThenDepay(const std::vector<uint8_t>& frame, uint16_t limit, Pay pay, Make make) {
  if (frame.empty()) return;
  std::vector<std::vector<uint8_t>> got;
  auto chain = pay(static_cast<uint16_t>(limit + 12),
                   make([&](const vidaro::core::PacketPtr& p) { got.push_back(p->Payload); }));
  auto p = std::make_shared<vidaro::core::Packet>();
  p->Version = 0;
  p->Payload = frame;
  chain(p);
  Check(got.size() == 1 && got[0] == frame, "pay then depay gives the frame back");
}

}  // namespace fuzz

#endif  // TILTARA_TESTS_FUZZ_RTP_FEED_H_
