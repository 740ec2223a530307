#ifndef TILTARA_DEVICE_ENUMS_H_
#define TILTARA_DEVICE_ENUMS_H_

// The link and video-source kinds the page sees as numbers.

#include <cstdint>

namespace tiltara::device {

// Kind of a device link. No values are named; every link reports 0.
enum class PipelineType : int32_t {};

// Video source of a camera model. No values are named.
enum class CameraVideoStreamSourceType : int32_t {};

}  // namespace tiltara::device

#endif  // TILTARA_DEVICE_ENUMS_H_
