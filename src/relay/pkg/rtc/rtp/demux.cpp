#include "relay/pkg/rtc/rtp/demux.h"

namespace vidaro::rtc {

PacketClass ClassifyPacket(std::span<const uint8_t> d) {
  if (d.empty()) return PacketClass::kUnknown;
  const uint8_t b = d[0];
  // The shortest well-formed message of each kind: STUN 20, DTLS record 13, RTP 12, RTCP 8,
  // a TURN channel header 4.
  if (b <= 3) return d.size() >= 20 ? PacketClass::kStun : PacketClass::kUnknown;
  if (b >= 16 && b <= 19) return PacketClass::kZrtp;
  if (b >= 20 && b <= 63) return d.size() >= 13 ? PacketClass::kDtls : PacketClass::kUnknown;
  if (b >= 64 && b <= 79) return d.size() >= 4 ? PacketClass::kTurnChannel : PacketClass::kUnknown;
  if (b >= 128 && b <= 191) {
    if (d.size() < 2) return PacketClass::kUnknown;
    // RTCP packet types 192..223 would be RTP payload types 64..95 with the marker set, which
    // rtcp-mux forbids for RTP.
    if (d[1] >= 192 && d[1] <= 223) {
      return d.size() >= 8 ? PacketClass::kRtcp : PacketClass::kUnknown;
    }
    return d.size() >= 12 ? PacketClass::kRtp : PacketClass::kUnknown;
  }
  return PacketClass::kUnknown;
}

}  // namespace vidaro::rtc
