// H.265 over RTP (RFC 7798): whole AVCC frames to RTP payloads and back.
#ifndef VIDARO_PKG_H265_RTP_H_
#define VIDARO_PKG_H265_RTP_H_

#include <cstdint>
#include <span>
#include <vector>

#include "relay/core/packet.h"

// H.265 over RTP (RFC 7798): whole AVCC frames to RTP payloads and back.
namespace vidaro::h265 {

// Cuts AVCC frames into single-unit, aggregation and fragmentation-unit payloads.
class Payloader {
 public:
  bool AddDONL = false;  // decoding-order numbers are never written
  bool SkipAggregation = false;
  std::vector<std::vector<uint8_t>> Payload(uint16_t limit, std::span<const uint8_t> avcc);

 private:
  [[maybe_unused]] uint16_t donl = 0;  // kept for the numbers AddDONL would write
};

// RTP packets in, whole-frame packets (version 0, AVCC) out; aggregation packets are split
// into their units; parameter sets that come alone
// with the marker wait for the next frame. The gathering buffer is bounded as H.264's is, and
// fragments after a lost one are discarded with the unit they belong to.
core::HandlerFunc RTPDepay(core::HandlerFunc next);
core::HandlerFunc RTPPay(uint16_t packet_size, core::HandlerFunc next);

}  // namespace vidaro::h265

#endif  // VIDARO_PKG_H265_RTP_H_
