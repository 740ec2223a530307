#ifndef TILTARA_DEVICE_CONSOLE_H_
#define TILTARA_DEVICE_CONSOLE_H_

// Console helpers of the device code: hex text of bytes and unbroken standard-output writes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tiltara::device {

// Two lower-case hex digits per byte, no separators.
std::string HexLower(std::span<const uint8_t> bytes);

// Writes `text` to standard output at once; whole texts from several threads never interleave.
void PrintOut(std::string_view text);

}  // namespace tiltara::device

#endif  // TILTARA_DEVICE_CONSOLE_H_
