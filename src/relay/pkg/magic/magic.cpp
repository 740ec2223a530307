// Format detection by a stream's first bytes.

#include "relay/pkg/magic/magic.h"

#include <algorithm>
#include <array>

namespace vidaro::magic {

// Classifies a stream by its leading bytes and supplies the fallback search and the error text for
// when they decide nothing. Detect names no format for fewer than four bytes; FindJpeg scans a
// longer probe, and UnsupportedHeader prints the start of the input through Hex.
std::optional<Format> Detect(std::span<const uint8_t> b) {
  if (b.size() < kMagicSize) return std::nullopt;
  // Reads as many bytes of b as the tag has, so a tag must not be longer than the four bytes
  // checked above.
  auto is = [&](std::string_view s) { return std::equal(s.begin(), s.end(), b.begin()); };
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) return Format::kAnnexB;
  if (is("RIFF")) return Format::kWav;
  if (is("YUV4")) return Format::kY4m;
  if (is("FLV")) return Format::kFlv;
  if (b[0] == 0xFF && b[1] == 0xD8) return Format::kJpeg;
  if (b[0] == 0xFF && (b[1] == 0xF1 || b[1] == 0xF9)) return Format::kAdts;
  if (is("--")) return Format::kMultipart;
  if (b[0] == 0x47) return Format::kMpegTs;
  return std::nullopt;
}

std::optional<size_t> FindJpeg(std::span<const uint8_t> probe) {
  static constexpr std::array<uint8_t, 4> kMarker = {0xFF, 0xD8, 0xFF, 0xDB};
  auto it = std::search(probe.begin(), probe.end(), kMarker.begin(), kMarker.end());
  // A hit at offset 0 would already have been taken by the FF D8 test in Detect.
  if (it == probe.end() || it == probe.begin()) return std::nullopt;
  return static_cast<size_t>(it - probe.begin());
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t c : bytes) {
    // High half first: 0xD8 gives 'd' (13), then '8'.
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string UnsupportedHeader(std::span<const uint8_t> head) {
  return "magic: unsupported header: " + Hex(head.first(std::min(head.size(), kMagicSize)));
}

}  // namespace vidaro::magic
