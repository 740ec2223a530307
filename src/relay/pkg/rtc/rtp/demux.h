#ifndef VIDARO_PKG_RTC_RTP_DEMUX_H_
#define VIDARO_PKG_RTC_RTP_DEMUX_H_

#include <cstdint>
#include <span>

namespace vidaro::rtc {

// What a datagram on a shared transport carries, told by its first byte (RFC 7983); RTCP is
// told from RTP by the packet-type byte (RFC 5761).
enum class PacketClass : uint8_t {
  kUnknown = 0,
  kStun,
  kZrtp,
  kDtls,
  kTurnChannel,
  kRtp,
  kRtcp,
};

PacketClass ClassifyPacket(std::span<const uint8_t> datagram);

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_RTP_DEMUX_H_
