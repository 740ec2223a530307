// Text forms of parameter sets in fmtp lines, shared by the H.264 and H.265 libraries.
#ifndef VIDARO_PKG_H264_TEXT_H_
#define VIDARO_PKG_H264_TEXT_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Text forms of parameter sets in fmtp lines, shared by the H.264 and H.265 libraries.
namespace vidaro::h264 {

// Standard Base64 with padding.
std::string Base64(std::span<const uint8_t> bytes);
// What decodes before the first character that is not Base64 (padding ends the text).
std::vector<uint8_t> DecodeBase64(std::string_view text);
std::string HexLower(std::span<const uint8_t> bytes);
// What decodes before the first pair that is not hexadecimal.
std::vector<uint8_t> DecodeHex(std::string_view text);
// The text after the first `start` up to the next `end` (or the rest); "" without `start`.
std::string_view Between(std::string_view s, std::string_view start, std::string_view end);

}  // namespace vidaro::h264

#endif  // VIDARO_PKG_H264_TEXT_H_
