#ifndef TILTARA_DEVICE_DEVICE_H_
#define TILTARA_DEVICE_DEVICE_H_

// The device object behind the page's gimbal control: its link and camera model.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"
#include "shell/bound.h"

namespace tiltara::shell {
class Context;
}

namespace tiltara::device {

class ICamera;
class IPipeline;

// The device object the page drives the gimbal through: at most one open link and one camera
// model. Every method may be called from any thread.
class QuvoCamera {
 public:
  explicit QuvoCamera(std::chrono::milliseconds connect_timeout = std::chrono::seconds(10));
  ~QuvoCamera();
  QuvoCamera(const QuvoCamera&) = delete;
  QuvoCamera& operator=(const QuvoCamera&) = delete;

  // The window context that new links emit "DataTransmission" through.
  void Startup(shell::Context* ctx);
  // 0 or 1 selects a new V820S model; anything else changes nothing.
  void InitCameraType(int type);
  // Each open first closes the current link, so a failed open leaves no link.
  Result<bool> InitUartPipeline(const std::string& port, int baud);
  Result<bool> InitUDPPipeline(const std::string& host, int remote_port, int local_port);
  Result<bool> InitTCPPipeline(const std::string& host, int port);
  Result<bool> DeInitPipeline();
  // `data` is the page's JSON value: a list of numbers and texts.
  Result<bool> WriteBytes(const nlohmann::json& data);
  Result<std::string> GetAvailablePorts();

  bool HasPipeline() const;
  bool HasCamera() const;

 private:
  struct LinkTexts;
  Result<bool> OpenLink(const LinkTexts& texts,
                        const std::function<Result<std::shared_ptr<IPipeline>>()>& make);
  void DeInitLocked(const char* cleanup_line);

  const std::chrono::milliseconds connect_timeout_;
  std::atomic<shell::Context*> ctx_{nullptr};
  // Opens (and closes) run one at a time; mu_ guards cam_ and pipeline_ and is never held
  // while a link connects, so writes meanwhile fail at once instead of queueing stale frames.
  std::mutex open_mu_;
  mutable std::mutex mu_;
  std::shared_ptr<ICamera> cam_;
  std::shared_ptr<IPipeline> pipeline_;
};

std::shared_ptr<QuvoCamera> NewQuvoCamera();

// The page's "QuvoCamera" object. Each method takes the call's argument array.
shell::BoundObject BindQuvoCamera(std::shared_ptr<QuvoCamera> camera);

}  // namespace tiltara::device

#endif  // TILTARA_DEVICE_DEVICE_H_
