// The data channel establishment protocol: payload ids, open and acknowledge messages.
#ifndef VIDARO_PKG_RTC_SCTP_DCEP_H_
#define VIDARO_PKG_RTC_SCTP_DCEP_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace vidaro::rtc::dcep {

using tiltara::Error;
using tiltara::Result;

// Defines the payload ids, message types and channel types that the DCEP code and the SCTP
// association share, and the Open struct that carries a channel's settings between them.
inline constexpr uint32_t kPpidControl = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinary = 53;
// The two empty ids exist because SCTP cannot carry a zero-length message: one filler byte is sent
// and the id tells the receiver to ignore it.
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

inline constexpr uint8_t kAck = 0x02;
inline constexpr uint8_t kOpen = 0x03;

enum ChannelType : uint8_t {
  kReliable = 0x00,
  kPartialRetransmit = 0x01,
  kPartialTimed = 0x02,
  // A flag combined with one of the three types above, not a type of its own.
  kUnorderedBit = 0x80,
};

// DATA_CHANNEL_OPEN.
struct Open {
  uint8_t channel_type = kReliable;
  uint16_t priority = 256;
  uint32_t reliability = 0;  // retransmissions or milliseconds, by the type
  std::string label;
  std::string protocol;
  bool operator==(const Open&) const = default;
};

Result<Open> ParseOpen(std::span<const uint8_t> message);
Result<std::vector<uint8_t>> MarshalOpen(const Open& open);

}  // namespace vidaro::rtc::dcep

#endif  // VIDARO_PKG_RTC_SCTP_DCEP_H_
