// The producer of an "rtsp", "rtsps" or "rtspx" source, with its "#" options.
#ifndef VIDARO_PKG_RTSP_CLIENT_H_
#define VIDARO_PKG_RTSP_CLIENT_H_

#include <functional>
#include <memory>
#include <string>

#include "relay/core/connection.h"
#include "relay/core/io.h"
#include "relay/core/listener.h"

namespace vidaro::rtsp {

struct SourceOptions {
  std::string user_agent;  // the relay's User-Agent text for DESCRIBE
  // Receives the progress lines of a pull (the module writes them to the text log). Addresses
  // in them, the "#" options' included, are masked.
  std::function<void(const std::string&)> log;
  // Hears the connection's events (requests, responses, texts) from its first request on.
  core::EventFunc listener;
};

// The producer of an "rtsp", "rtsps" or "rtspx" source: "#" options backchannel, media,
// timeout and transport; dialled and described (again without back channel when the camera
// refuses it). Blocks: call it from a thread outside the I/O pool, as the registry does.
Result<std::shared_ptr<core::Producer>> OpenSource(const std::string& source,
                                                   const SourceOptions& options = {});

}  // namespace vidaro::rtsp

#endif  // VIDARO_PKG_RTSP_CLIENT_H_
