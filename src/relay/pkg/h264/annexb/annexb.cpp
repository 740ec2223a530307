// Start-code search, and Annex B to AVCC and back.
#include "relay/pkg/h264/annexb/annexb.h"

#include <algorithm>

namespace vidaro::annexb {
namespace {

// No offset can have this value, so it marks a search without a result.
constexpr size_t kNone = static_cast<size_t>(-1);

// Position of the next 3- or 4-byte start code at or after `from` and its length.
size_t FindStart(std::span<const uint8_t> b, size_t from, size_t* code) {
  for (size_t i = from; i + 3 <= b.size(); ++i) {
    if (b[i + 2] > 1) {  // neither 00 nor 01 here: no start code can end at i + 2
      i += 2;
      continue;
    }
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      // A zero in front belongs to the start code, not to the unit before it. For 00 00 00 01
      // searched from 0, the match comes at i = 1 and the result is position 0 with length 4.
      if (i > from && b[i - 1] == 0) {
        *code = 4;
        return i - 1;
      }
      *code = 3;
      return i;
    }
  }
  return kNone;
}

// Type 9 in the low five bits is the H.264 delimiter; type 35 in bits 1 to 6 is the H.265 one (35
// << 1 = 0x46).
bool IsAUD(uint8_t header) { return (header & 0x1F) == 9 || (header & 0x7E) == 0x46; }

// Next 00 00 00 01 at or after `from`.
size_t Find4(std::span<const uint8_t> b, size_t from) {
  // Clamped because IndexFrame may ask from beyond the last byte.
  auto it = std::search(b.begin() + static_cast<ptrdiff_t>(std::min(from, b.size())), b.end(),
                        std::begin(kStartCode), std::end(kStartCode));
  return it == b.end() ? kNone : static_cast<size_t>(it - b.begin());
}

}  // namespace

std::vector<uint8_t> EncodeToAVCC(std::span<const uint8_t> b) {
  std::vector<uint8_t> out;
  // Covers one 3-byte start code growing into a 4-byte length; with many of them the vector may
  // still grow.
  out.reserve(b.size() + 4);
  size_t code = 0;
  size_t at = FindStart(b, 0, &code);
  while (at != kNone) {
    const size_t begin = at + code;
    size_t next_code = 0;
    const size_t next = FindStart(b, begin, &next_code);
    const size_t end = next == kNone ? b.size() : next;
    // Adjacent start codes leave an empty range. The size test comes first, as there is then no
    // header byte to read.
    if (end > begin && !IsAUD(b[begin])) {
      AppendLength(out, end - begin);
      out.insert(out.end(), b.begin() + static_cast<ptrdiff_t>(begin),
                 b.begin() + static_cast<ptrdiff_t>(end));
    }
    // The code that ended this unit opens the next, so each stretch is searched once.
    at = next;
    code = next_code;
  }
  return out;
}

void DecodeAVCC(std::span<uint8_t> b) {
  size_t i = 0;
  while (b.size() - i >= 4) {
    const size_t n = ReadLength(b, i);
    // Subtracting keeps i within the data, so the loop condition can't wrap either.
    if (n > b.size() - i - 4) return;
    std::copy(std::begin(kStartCode), std::end(kStartCode), b.begin() + static_cast<ptrdiff_t>(i));
    i += 4 + n;
  }
}

std::vector<uint8_t> DecodeAVCCCopy(std::span<const uint8_t> avcc) {
  std::vector<uint8_t> out(avcc.begin(), avcc.end());
  DecodeAVCC(out);
  return out;
}

ptrdiff_t IndexFrame(std::span<const uint8_t> b) {
  if (b.size() < 10) return -1;
  // Offset 10 lies past the start code that opens the frame in hand, which would otherwise be
  // found as the next one.
  for (size_t i = Find4(b, 10); i != kNone; i = Find4(b, i + 4)) {
    // The start code is there but its header byte is not, so the unit can't be judged yet.
    if (i + 4 >= b.size()) return -1;
    const uint8_t h = b[i + 4];
    const uint8_t t264 = h & 0x1F, t265 = (h >> 1) & 0x3F;
    // Both codecs' readings are tried on one byte: 0x67 gives t264 = 7, 0x40 gives t265 = 32. An
    // H.264 IDR slice, 0x65, gives 5 and 50, so it doesn't split from the parameter sets ahead of
    // it.
    if (t264 == 1 || t264 == 7 || t265 == 1 || t265 == 32) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

void FixAnnexBInAVCC(std::vector<uint8_t>& b) {
  // The units by their lengths, the last one clamped to the data.
  auto unit_end = [&](size_t i) {
    return i + 4 + std::min<size_t>(ReadLength(b, i), b.size() - i - 4);
  };
  bool glued = false;
  // A first pass that only looks, so data without glued units is not copied.
  for (size_t i = 0; b.size() - i >= 4 && !glued; i = unit_end(i)) {
    const size_t end = unit_end(i);
    glued = Find4(std::span(b).first(end), i + 4) != kNone;
  }
  if (!glued) return;
  std::vector<uint8_t> out;
  // Enough for the result: each 4-byte code inside a unit gives way to a 4-byte length. A 20-byte
  // unit with a code at offset 8 becomes two units of 8 bytes, 24 bytes with lengths before and
  // after.
  out.reserve(b.size());
  size_t i = 0;
  for (; b.size() - i >= 4; i = unit_end(i)) {
    const std::span<const uint8_t> unit = std::span(b).first(unit_end(i));
    for (size_t at = i + 4; at < unit.size();) {
      size_t next = Find4(unit, at);
      if (next == kNone) next = unit.size();
      if (next > at) {
        AppendLength(out, next - at);
        out.insert(out.end(), unit.begin() + static_cast<ptrdiff_t>(at),
                   unit.begin() + static_cast<ptrdiff_t>(next));
      }
      at = next + 4;
    }
  }
  out.insert(out.end(), b.begin() + static_cast<ptrdiff_t>(i), b.end());  // under 4 bytes
  b = std::move(out);
}

}  // namespace vidaro::annexb
