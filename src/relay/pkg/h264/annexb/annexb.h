// Annex B byte streams and AVCC (length-prefixed units), for H.264 and H.265 alike.
#ifndef VIDARO_PKG_H264_ANNEXB_ANNEXB_H_
#define VIDARO_PKG_H264_ANNEXB_ANNEXB_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Annex B byte streams (start codes) and AVCC (4-byte big-endian length before every unit),
// for H.264 and H.265 alike.
namespace vidaro::annexb {

inline constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Length-prefixed units of an Annex B stream; bytes before the first start code and access
// unit delimiters (judged by the header byte alone, for either codec) are dropped.
std::vector<uint8_t> EncodeToAVCC(std::span<const uint8_t> annexb);

// Every length replaced by 00 00 00 01, in place; the walk ends at a length that runs past the
// end (the rest is left as it is).
void DecodeAVCC(std::span<uint8_t> avcc);
// The same on a copy.
std::vector<uint8_t> DecodeAVCCCopy(std::span<const uint8_t> avcc);

// Offset of the 00 00 00 01 that begins the next frame (an SPS/VPS or a non-IDR slice),
// searched from offset 10; -1 when there is none yet.
ptrdiff_t IndexFrame(std::span<const uint8_t> annexb);

// AVCC data some of whose units hold further units behind 4-byte start codes (cameras that
// glue SPS, PPS and slices into one unit): each such unit is split at its start codes, empty
// pieces dropped. Data without a start code inside a unit is left as it is. A last length that
// runs past the end is taken to cover the rest.
void FixAnnexBInAVCC(std::vector<uint8_t>& avcc);

// Big-endian 32-bit length at `at`; the caller checks that four bytes are there.
inline uint32_t ReadLength(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
inline void PutLength(uint8_t* to, uint32_t n) {
  to[0] = static_cast<uint8_t>(n >> 24);
  to[1] = static_cast<uint8_t>(n >> 16);
  to[2] = static_cast<uint8_t>(n >> 8);
  to[3] = static_cast<uint8_t>(n);
}
inline void AppendLength(std::vector<uint8_t>& out, size_t n) {
  uint8_t b[4];
  PutLength(b, static_cast<uint32_t>(n));
  out.insert(out.end(), b, b + 4);
}

// Calls `unit` once per whole unit of AVCC data (without its length), in order; stops when
// fewer than 4 bytes remain or a length runs past the end.
template <class F>
void WalkAVCC(std::span<const uint8_t> avcc, F&& unit) {
  size_t i = 0;
  while (avcc.size() - i >= 4) {
    const size_t n = ReadLength(avcc, i);
    if (n > avcc.size() - i - 4) return;
    if (!unit(avcc.subspan(i + 4, n))) return;
    i += 4 + n;
  }
}

}  // namespace vidaro::annexb

#endif  // VIDARO_PKG_H264_ANNEXB_ANNEXB_H_
