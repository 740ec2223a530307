#ifndef TILTARA_DEVICE_PIPELINE_H_
#define TILTARA_DEVICE_PIPELINE_H_

// The byte link to a gimbal (serial, TCP or UDP), with its receive thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "device/enums.h"

namespace tiltara::shell {
class Context;
}

namespace tiltara::device {

// Listener for received bytes. Links accept one but never call it: received bytes reach the
// page only through the "DataTransmission" event.
using OnDataCallBack = std::function<void(std::span<const uint8_t> data)>;

// A byte link to one gimbal. Its receive thread runs from construction until DeInit and emits
// every read as "DataTransmission" (lower-case hex) through the window context, if it has one.
class IPipeline {
 public:
  virtual ~IPipeline() = default;
  virtual void AddDataListner(OnDataCallBack callback) = 0;
  // Closes the connection, wakes the blocked read and joins the receive thread; once it returns
  // the link emits nothing more. Safe to call more than once.
  virtual void DeInit() = 0;
  virtual PipelineType GetPipeType() const = 0;
  // Writes all bytes; an error carries the platform's cause.
  virtual Status Write(std::span<const uint8_t> bytes) = 0;
  // The link's type name as the text log shows it, e.g. "comunication.TCPPipeline".
  virtual std::string_view TypeName() const = 0;
};

inline constexpr std::chrono::milliseconds kConnectTimeout{10000};

// Each returns the open link, its receive thread running, or the error and no link.
// `ctx` may be null: data are then read and dropped.
Result<std::shared_ptr<IPipeline>> NewUartPipeline(shell::Context* ctx, const std::string& port,
                                                   int baud);
Result<std::shared_ptr<IPipeline>> NewTCPPipeline(
    shell::Context* ctx, const std::string& host, int port,
    std::chrono::milliseconds connect_timeout = kConnectTimeout);
Result<std::shared_ptr<IPipeline>> NewUDPPipeline(shell::Context* ctx, const std::string& host,
                                                  int remote_port, int local_port);

}  // namespace tiltara::device

#endif  // TILTARA_DEVICE_PIPELINE_H_
