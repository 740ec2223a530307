#ifndef VIDARO_PKG_WAV_WAV_H_
#define VIDARO_PKG_WAV_WAV_H_

// WAV streams: header parsing and the packet size of their samples.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace vidaro::wav {

// A header longer than this (chunks before "data") is refused.
inline constexpr size_t kMaxHeader = 65536;
// Payload bytes per packet.
inline constexpr size_t kPacketSize = 320;

struct Header {
  std::string codec;  // "PCML", "PCMA" or "PCMU"
  uint32_t clock_rate = 0;
  uint8_t channels = 0;
  size_t data_offset = 0;  // where the "data" chunk's body starts
};

// Reads the RIFF header from the stream's first bytes: the header, nothing while more bytes
// are needed, or an error ("waw: unsupported codec" when no usable "fmt " chunk came first).
tiltara::Result<std::optional<Header>> ParseHeader(std::span<const uint8_t> bytes);

}  // namespace vidaro::wav

#endif  // VIDARO_PKG_WAV_WAV_H_
