#ifndef TILTARA_DEVICE_FRAME_BYTES_H_
#define TILTARA_DEVICE_FRAME_BYTES_H_

// The bytes of an outbound frame from the page's JSON values.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/error.h"

namespace tiltara::device {

// One number of an outbound frame as a byte: truncated toward zero to a signed 32-bit integer
// whose low 8 bits are kept (260 -> 0x04, -1 -> 0xFF, 1.9 -> 0x01); outside the 32-bit range,
// and NaN, give 0x00. Checksum sums above 255 are normal, so there is no range check.
uint8_t NumberToByte(double value);

// The bytes of a JSON list: numbers by NumberToByte, texts as their UTF-8 bytes. Anything else
// fails with "unsupported type: <name>"; the caller checks that `list` is an array.
Result<std::vector<uint8_t>> FrameBytes(const nlohmann::json& list);

}  // namespace tiltara::device

#endif  // TILTARA_DEVICE_FRAME_BYTES_H_
