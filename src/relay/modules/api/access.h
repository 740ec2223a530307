// The API's access check: loopback peers, Basic credentials for others, then the browser rules.
#ifndef VIDARO_MODULES_API_ACCESS_H_
#define VIDARO_MODULES_API_ACCESS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/core/http.h"

namespace vidaro::api {

struct AccessSettings {
  std::string username;  // empty: every non-loopback request is refused
  std::string password;
  uint16_t port = 0;     // the served port, for the relay's own origins
};

enum class Verdict { kServe, kUnauthorized, kForbidden };

// The address part of "ip:port" / "[ip]:port", IPv4-mapped IPv6 given as IPv4.
std::string PeerAddress(std::string_view remote_addr);
bool IsLoopbackPeer(std::string_view remote_addr);
// Whether a Host header names a loopback host ("localhost", 127.x, [::1]), port optional.
bool IsLoopbackHost(std::string_view host);
// The page's origin and the relay's own.
bool IsAllowedOrigin(std::string_view origin, uint16_t port);

// Loopback peers are served; others need Basic credentials equal to the settings (never while
// the user name is empty). Then the browser rules: a foreign Origin on an upgrade or a
// state-changing method, or a loopback request naming a foreign Host, is refused.
Verdict CheckAccess(const core::Request& r, const AccessSettings& s);

}  // namespace vidaro::api

#endif  // VIDARO_MODULES_API_ACCESS_H_
