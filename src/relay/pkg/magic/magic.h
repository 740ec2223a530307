#ifndef VIDARO_PKG_MAGIC_MAGIC_H_
#define VIDARO_PKG_MAGIC_MAGIC_H_

// Format detection of bare byte streams.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vidaro::magic {

enum class Format { kAnnexB, kWav, kY4m, kFlv, kJpeg, kAdts, kMultipart, kMpegTs };

// Bytes looked at first, and how far the JPEG search may look when they say nothing.
inline constexpr size_t kMagicSize = 4;
inline constexpr size_t kProbeSize = 4096;

// The format named by the first four bytes, or nothing when they name none.
std::optional<Format> Detect(std::span<const uint8_t> head);

// Offset of the first FF D8 FF DB (start of a JPEG with its quantisation table) in a probe, or
// nothing when there is none past the start.
std::optional<size_t> FindJpeg(std::span<const uint8_t> probe);

// "magic: unsupported header: " and the first four bytes in hexadecimal.
std::string UnsupportedHeader(std::span<const uint8_t> head);

// Lower-case hexadecimal of the bytes.
std::string Hex(std::span<const uint8_t> bytes);

}  // namespace vidaro::magic

#endif  // VIDARO_PKG_MAGIC_MAGIC_H_
