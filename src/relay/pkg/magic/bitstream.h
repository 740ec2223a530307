#ifndef VIDARO_PKG_MAGIC_BITSTREAM_H_
#define VIDARO_PKG_MAGIC_BITSTREAM_H_

// Annex B byte-stream helpers of the raw H.264/H.265 producer.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace vidaro::magic {

// Annex B bytes to length-prefixed units (4-byte big-endian length each); bytes before the
// first start code and access unit delimiters are dropped.
std::vector<uint8_t> EncodeToAvcc(std::span<const uint8_t> annexb);

// Offset of the 00 00 00 01 that starts the next frame (an SPS/VPS or a non-IDR slice), searched
// from offset 10, or from `from` when that is further on (bytes already searched); -1 when none
// is there yet.
ptrdiff_t IndexFrame(std::span<const uint8_t> annexb, size_t from = 0);
// Where a later search of the same bytes with more appended may resume after IndexFrame gave
// -1 for `size` bytes: a start code may have begun in the last 4.
inline size_t ResumeAt(size_t size) { return size > 4 ? size - 4 : 0; }

// What a raw H.264/H.265 stream carries, from the parameter sets at its start.
struct VideoCodec {
  std::string name;         // "H264" or "H265"
  std::string format_name;  // "h264" or "hevc"
  std::string fmtp;
};
// Fails with "bitstream: unsupported header: " and the first 8 converted bytes.
tiltara::Result<VideoCodec> CodecFromAvcc(std::span<const uint8_t> avcc);

std::string Base64(std::span<const uint8_t> bytes);

}  // namespace vidaro::magic

#endif  // VIDARO_PKG_MAGIC_BITSTREAM_H_
