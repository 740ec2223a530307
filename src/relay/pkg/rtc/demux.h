#ifndef VIDARO_PKG_RTC_DEMUX_H_
#define VIDARO_PKG_RTC_DEMUX_H_

// What a packet on an ICE transport is, told by its first byte (RFC 7983) and, for RTP and
// RTCP, by the second. A packet shorter than the smallest well-formed one of its kind (STUN 20
// bytes, a DTLS record 13, RTP 12, RTCP 8, a TURN channel header 4) is unknown.

#include <cstdint>
#include <span>

namespace vidaro::rtc {

enum class PacketKind { kUnknown, kStun, kZrtp, kDtls, kTurnChannel, kRtp, kRtcp };

inline PacketKind Classify(std::span<const uint8_t> p) {
  if (p.empty()) return PacketKind::kUnknown;
  const uint8_t b = p[0];
  if (b <= 3) return p.size() >= 20 ? PacketKind::kStun : PacketKind::kUnknown;
  if (b >= 16 && b <= 19) return PacketKind::kZrtp;
  if (b >= 20 && b <= 63) return p.size() >= 13 ? PacketKind::kDtls : PacketKind::kUnknown;
  if (b >= 64 && b <= 79) return p.size() >= 4 ? PacketKind::kTurnChannel : PacketKind::kUnknown;
  if (b >= 128 && b <= 191) {
    if (p.size() < 2) return PacketKind::kUnknown;
    // RTCP packet types 192..223 sit where RTP's marker bit and payload type are (RFC 5761).
    const uint8_t pt = p[1];
    if (pt >= 192 && pt <= 223) return p.size() >= 8 ? PacketKind::kRtcp : PacketKind::kUnknown;
    return p.size() >= 12 ? PacketKind::kRtp : PacketKind::kUnknown;
  }
  return PacketKind::kUnknown;
}

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_DEMUX_H_
