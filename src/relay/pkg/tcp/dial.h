// What dialing an rtsp/rtsps/rtspx/rtmp/rtmps/rtmpx address does, decided before any socket.
#ifndef VIDARO_PKG_TCP_DIAL_H_
#define VIDARO_PKG_TCP_DIAL_H_

#include <string>

#include "relay/pkg/tcp/url.h"

namespace vidaro::tcp {

// What Dial does for an rtsp/rtsps/rtspx/rtmp/rtmps/rtmpx address, decided before any socket.
struct DialPlan {
  std::string address;      // "host:port" to connect to
  std::string server_name;  // TLS server name and name the certificate is verified against
  bool tls = false;
  bool verify = false;      // verify the server certificate (TLS only)
  // The scheme the address shows after a successful handshake ("rtspx" reads "rtsps").
  std::string scheme_after;
};

// "unsupported scheme: " + scheme for anything else; nothing is dialled then.
Result<DialPlan> PlanDial(const Url& url);

}  // namespace vidaro::tcp

#endif  // VIDARO_PKG_TCP_DIAL_H_
