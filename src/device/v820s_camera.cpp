// The V820S camera model.

#include <utility>

#include "device/camera.h"

namespace tiltara::device {

namespace {
// Links never deliver data to listeners, so an acknowledgement from the camera could never be
// seen; the video-source exchange is refused instead of waiting for ever.
constexpr const char* kNoVideoSource = "不支持切换视频源";
}  // namespace

Result<CameraVideoStreamSourceType> V820SCamera::GetCameraVideoStreamSourceType() {
  return Error(kNoVideoSource);
}

Result<std::string> V820SCamera::GetVersion() { return std::string("V820SV1.0.1"); }

Result<bool> V820SCamera::SetCameraVideoStreamSourceType(CameraVideoStreamSourceType) {
  return Error(kNoVideoSource);
}

void V820SCamera::SetPipeline(std::shared_ptr<IPipeline> pipeline) {
  pipeline_ = std::move(pipeline);
  if (pipeline_) pipeline_->AddDataListner([](std::span<const uint8_t>) {});
}

}  // namespace tiltara::device
