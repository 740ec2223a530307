#ifndef TILTARA_DEVICE_CAMERA_H_
#define TILTARA_DEVICE_CAMERA_H_

// The camera model interface a device drives over its link.

#include <memory>
#include <string>

#include "common/error.h"
#include "device/enums.h"
#include "device/pipeline.h"

namespace tiltara::device {

// A camera model bound to the current link.
class ICamera {
 public:
  virtual ~ICamera() = default;
  virtual Result<CameraVideoStreamSourceType> GetCameraVideoStreamSourceType() = 0;
  virtual Result<std::string> GetVersion() = 0;
  virtual Result<bool> SetCameraVideoStreamSourceType(CameraVideoStreamSourceType type) = 0;
  virtual void SetPipeline(std::shared_ptr<IPipeline> pipeline) = 0;
};

class V820SCamera final : public ICamera {
 public:
  Result<CameraVideoStreamSourceType> GetCameraVideoStreamSourceType() override;
  Result<std::string> GetVersion() override;
  Result<bool> SetCameraVideoStreamSourceType(CameraVideoStreamSourceType type) override;
  void SetPipeline(std::shared_ptr<IPipeline> pipeline) override;

 private:
  std::shared_ptr<IPipeline> pipeline_;
};

}  // namespace tiltara::device

#endif  // TILTARA_DEVICE_CAMERA_H_
