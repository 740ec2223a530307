// Base64 and hex both ways, and the text between two markers.
#include "relay/pkg/h264/text.h"

#include "relay/core/bytes.h"

namespace vidaro::h264 {
namespace {

// Converts parameter set bytes to and from Base64 and hexadecimal text, and cuts a value out of a
// longer line. The decoders keep what they read before the first bad input instead of failing, so
// a caller sees damaged text as a shorter result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64(std::span<const uint8_t> bytes) { return core::EncodeBase64(bytes); }

std::vector<uint8_t> DecodeBase64(std::string_view text) {
  const std::string bytes = core::DecodeBase64(text, core::Base64Read::kPrefix).value();
  return {bytes.begin(), bytes.end()};
}

std::string HexLower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::vector<uint8_t> DecodeHex(std::string_view text) {
  std::vector<uint8_t> out;
  // A lone last digit is ignored: "abc" gives the single byte 0xAB.
  for (size_t i = 0; i + 2 <= text.size(); i += 2) {
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string_view Between(std::string_view s, std::string_view start, std::string_view end) {
  const size_t i = s.find(start);
  if (i == std::string_view::npos) return {};
  // Dropping the text through `start` first keeps an earlier `end` from matching. The result views
  // the caller's text, which must outlive it.
  s.remove_prefix(i + start.size());
  return s.substr(0, s.find(end));
}

}  // namespace vidaro::h264
