#ifndef VIDARO_PKG_RTC_RTP_RTP_H_
#define VIDARO_PKG_RTC_RTP_RTP_H_

// RTP packets of the stack: the fixed header, RFC 8285 header extensions, parsing and
// writing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace vidaro::rtc::rtp {

using tiltara::Error;
using tiltara::Result;
using tiltara::Status;

// Larger datagrams are refused outright: nothing this stack sends or expects comes near it.
inline constexpr size_t kMaxPacketSize = 8192;
inline constexpr uint16_t kOneByteProfile = 0xBEDE;  // RFC 8285 4.2
inline constexpr uint16_t kTwoByteProfile = 0x1000;  // RFC 8285 4.3, low 4 bits app-defined

// One RFC 8285 header-extension element.
struct Extension {
  uint8_t id = 0;
  std::vector<uint8_t> data;
  bool operator==(const Extension&) const = default;
};

struct Header {
  bool padding = false;
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;
  bool extension = false;
  uint16_t extension_profile = 0;
  // Elements of a one- or two-byte extension block; for any other profile the block is kept
  // whole in extension_payload instead.
  std::vector<Extension> extensions;
  std::vector<uint8_t> extension_payload;

  const Extension* FindExtension(uint8_t id) const;
  // Adds or replaces an element (ids 1..255; data up to 255 bytes) and turns the extension on.
  Status SetExtension(uint8_t id, std::span<const uint8_t> data);
  // The header's size on the wire, extension block included.
  size_t MarshalSize() const;
};

// A packet read in place: the payload points into the bytes it was read from.
struct Packet {
  Header header;
  std::span<const uint8_t> payload;
  uint8_t padding_size = 0;
};

// Bounds-checked reading; fails on anything short, oversized or inconsistent.
Result<Packet> Parse(std::span<const uint8_t> data);
// Writes header, payload and `padding` bytes of padding (the padding bit follows it).
Result<std::vector<uint8_t>> Marshal(const Header& header, std::span<const uint8_t> payload,
                                     uint8_t padding = 0);
// Appends the header alone to `out`.
Status MarshalHeader(const Header& header, std::vector<uint8_t>& out);

// Unwraps 16-bit sequence numbers into a monotonic 64-bit count.
class SequenceUnwrapper {
 public:
  int64_t Unwrap(uint16_t seq);

 private:
  bool started_ = false;
  int64_t last_ = 0;
};

}  // namespace vidaro::rtc::rtp

#endif  // VIDARO_PKG_RTC_RTP_RTP_H_
