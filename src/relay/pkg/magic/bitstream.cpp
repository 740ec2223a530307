// Annex B byte streams: start codes, frames, and length-prefixed units.

#include "relay/pkg/magic/bitstream.h"

#include <algorithm>

#include "relay/core/bytes.h"
#include "relay/pkg/magic/magic.h"

namespace vidaro::magic {
namespace {

// Position of the next 00 00 01 at or after `from`, with the length of its start code (3, or 4
// when a zero precedes it); npos when none.
size_t FindStart(std::span<const uint8_t> b, size_t from, size_t* code) {
  // Written as a sum because b.size() - 3 would wrap for inputs under 3 bytes.
  for (size_t i = from; i + 3 <= b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      // A zero before the code belongs to it, not to the unit in front. i > from keeps the search
      // from taking a byte before its starting point.
      if (i > from && b[i - 1] == 0) {
        *code = 4;
        return i - 1;
      }
      *code = 3;
      return i;
    }
  }
  return std::string::npos;
}

bool IsAud(uint8_t header) { return (header & 0x1F) == 9 || (header & 0x7E) == 0x46; }

void PutLength(std::vector<uint8_t>& out, size_t n) {
  // Highest byte first: 300 is written as 00 00 01 2C.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
}

}  // namespace

std::vector<uint8_t> EncodeToAvcc(std::span<const uint8_t> b) {
  std::vector<uint8_t> out;
  // A 3-byte start code becomes a 4-byte length, so many short codes can outgrow this room; it is
  // a first guess, not a bound.
  out.reserve(b.size() + 4);
  size_t code = 0;
  size_t at = FindStart(b, 0, &code);
  while (at != std::string::npos) {
    size_t begin = at + code;
    size_t next_code = 0;
    size_t next = FindStart(b, begin, &next_code);
    size_t end = next == std::string::npos ? b.size() : next;
    // end > begin comes first: two start codes in a row leave no header byte to read.
    if (end > begin && !IsAud(b[begin])) {
      PutLength(out, end - begin);
      out.insert(out.end(), b.begin() + static_cast<ptrdiff_t>(begin),
                 b.begin() + static_cast<ptrdiff_t>(end));
    }
    at = next;
    code = next_code;
  }
  return out;
}

ptrdiff_t IndexFrame(std::span<const uint8_t> b, size_t from) {
  if (b.size() < 10) return -1;
  for (size_t i = std::max<size_t>(10, from); i + 4 <= b.size(); ++i) {
    if (b[i + 3] > 1) {  // no start code can cover i + 3 unless it ends there: skip ahead
      // With the loop's own step this moves 4 bytes: if byte 13 is 0x65, no start code can begin
      // at 10 to 13, so the search goes on at 14.
      i += 3;
      continue;
    }
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 0 || b[i + 3] != 1) continue;
    // The start code is whole but its header byte has not arrived. For 100 bytes ResumeAt gives
    // 96, where this same code begins, so it is found again.
    if (i + 4 >= b.size()) return -1;
    const uint8_t h = b[i + 4];
    // The codec is not known here, so the byte is read both ways: 0x67 is type 7 in H.264, 0x40 is
    // type 32 in H.265.
    const uint8_t t264 = h & 0x1F, t265 = (h >> 1) & 0x3F;
    if (t264 == 1 || t264 == 7 || t265 == 1 || t265 == 32) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

std::string Base64(std::span<const uint8_t> bytes) { return core::EncodeBase64(bytes); }

tiltara::Result<VideoCodec> CodecFromAvcc(std::span<const uint8_t> avcc) {
  // Four length bytes and one header byte are the least that can name a codec.
  if (avcc.size() < 5) {
    return tiltara::Error("bitstream: unsupported header: " +
                          Hex(avcc.first(std::min<size_t>(avcc.size(), 8))));
  }
  const uint8_t h = avcc[4];
  VideoCodec codec;
  // The first unit alone decides the codec, so the stream must open with an H.264 SPS or an H.265
  // VPS.
  if ((h & 0x1F) == 7) {
    codec = {"H264", "h264", "packetization-mode=1"};
  } else if (((h >> 1) & 0x3F) == 32) {
    codec = {"H265", "hevc", "profile-id=1"};
  } else {
    return tiltara::Error("bitstream: unsupported header: " + Hex(avcc.first(std::min<size_t>(avcc.size(), 8))));
  }
  // Walk the units; one whose length runs past the end (the probe cut it) ends the walk.
  for (size_t i = 0; i + 4 < avcc.size();) {
    const size_t len = (size_t{avcc[i]} << 24) | (size_t{avcc[i + 1]} << 16) |
                       (size_t{avcc[i + 2]} << 8) | avcc[i + 3];
    // A zero length must stop the walk too, since unit[0] is read below.
    if (len == 0 || i + 4 + len > avcc.size()) break;
    auto unit = avcc.subspan(i + 4, len);
    if (codec.name == "H264") {
      const uint8_t t = unit[0] & 0x1F;
      // The three bytes after the header are profile, constraint flags and level, hence the
      // minimum of 4.
      if (t == 7 && unit.size() >= 4) {
        codec.fmtp += ";profile-level-id=" + Hex(unit.subspan(1, 3)) + ";sprop-parameter-sets=" +
                      Base64(unit);
      } else if (t == 8) {
        // The comma continues the sprop-parameter-sets value, so this relies on the SPS having
        // been written just before.
        codec.fmtp += "," + Base64(unit);
      }
    } else {
      const uint8_t t = (unit[0] >> 1) & 0x3F;
      if (t == 32) codec.fmtp += ";sprop-vps=" + Base64(unit);
      if (t == 33) codec.fmtp += ";sprop-sps=" + Base64(unit);
      if (t == 34) codec.fmtp += ";sprop-pps=" + Base64(unit);
    }
    i += 4 + len;
  }
  return codec;
}

}  // namespace vidaro::magic
