// The dial plan of an RTSP or RTMP address: port, TLS, server name and verification.
#include "relay/pkg/tcp/dial.h"

#include "relay/pkg/tcp/auth.h"

namespace vidaro::tcp {

Result<DialPlan> PlanDial(const Url& url) {
  const std::string& s = url.scheme;
  DialPlan plan;
  std::string default_port;
  if (s == "rtsp" || s == "rtmp") {
    default_port = s == "rtsp" ? "554" : "1935";
  } else if (s == "rtsps" || s == "rtspx" || s == "rtmps" || s == "rtmpx") {
    default_port = s.starts_with("rtsp") ? "554" : "443";
    plan.tls = true;
  } else {
    return Error("unsupported scheme: " + s);
  }
  // Hostname() drops the port and the brackets of an IPv6 literal, so "[::1]" is an IP too.
  plan.server_name = url.Hostname();
  if (!url.Port().empty()) {
    plan.address = url.host;
  } else {
    std::string host = url.host;
    if (host.ends_with(':')) host.pop_back();
    plan.address = host + ":" + default_port;
  }
  if (plan.tls) {
    plan.verify = s[4] != 'x' && !IsIP(plan.server_name);
    plan.scheme_after = s[4] == 'x' ? s.substr(0, 4) + "s" : s;
  } else {
    plan.scheme_after = s;
  }
  return plan;
}

}  // namespace vidaro::tcp
