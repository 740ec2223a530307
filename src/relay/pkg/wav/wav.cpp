// WAV headers: the format chunk and where the samples start.

#include "relay/pkg/wav/wav.h"

namespace vidaro::wav {
namespace {

// Finds the format of a WAV stream and the offset of its samples by walking the chunks in order,
// with little-endian sizes. ParseHeader keeps no state between calls, so after an empty result the
// caller passes the same bytes again with more behind them.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

tiltara::Result<std::optional<Header>> ParseHeader(std::span<const uint8_t> b) {
  Header h;
  size_t at = 12;  // the RIFF header itself
  for (;;) {
    if (at > kMaxHeader) return tiltara::Error("wav: header too large");
    if (at + 8 > b.size()) return std::optional<Header>();
    const uint8_t* chunk = b.data() + at;
    const size_t size = Le32(chunk + 4);
    std::string_view id(reinterpret_cast<const char*>(chunk), 4);
    // Tested before the size checks, because the samples may be longer than the limit or still
    // arriving. After a single 16-byte "fmt " chunk data_offset is 12 + 24 + 8 = 44.
    if (id == "data") {
      if (h.codec.empty()) return tiltara::Error("waw: unsupported codec");
      h.data_offset = at + 8;
      return std::optional<Header>(h);
    }
    // Refused at once, instead of asking for bytes that would pass the limit anyway.
    if (size > kMaxHeader) return tiltara::Error("wav: header too large");
    if (at + 8 + size > b.size()) return std::optional<Header>();
    if (id == "fmt ") {
      if (size < 8) return tiltara::Error("wav: fmt chunk too short");
      const uint8_t* body = chunk + 8;
      switch (body[0]) {
        case 1: h.codec = "PCML"; break;
        case 6: h.codec = "PCMA"; break;
        case 7: h.codec = "PCMU"; break;
        default: h.codec.clear();
      }
      h.channels = body[2];
      h.clock_rate = Le32(body + 4);
    }
    at += 8 + size;
  }
}

}  // namespace vidaro::wav
