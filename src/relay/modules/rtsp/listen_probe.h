// The RTSP port probe: the configured port or one of the 99 after it, its listener kept open.
#ifndef VIDARO_MODULES_RTSP_LISTEN_PROBE_H_
#define VIDARO_MODULES_RTSP_LISTEN_PROBE_H_

#include <memory>
#include <string>

#include "relay/core/socket.h"

namespace vidaro::rtsp {

// The listener the probe found, kept open so that the port reported is the port served.
struct ProbedListener {
  std::string address;  // "host:port" with the port bound ("[::1]:8555")
  std::string port;     // "" when no port could be bound
  std::unique_ptr<core::Tcp::acceptor> acceptor;
};

// Tries the configured port and up to 99 after it (after 65535 comes 1024). A port that is not
// a number reads as 8554. With no free port the address comes back unchanged and no acceptor.
ProbedListener GetAvailableListenAddr(const std::string& address);

}  // namespace vidaro::rtsp

#endif  // VIDARO_MODULES_RTSP_LISTEN_PROBE_H_
