// The WebRTC module: its settings, the ICE port on 8555, the signalling routes and the public IP.
#ifndef VIDARO_MODULES_WEBRTC_WEBRTC_H_
#define VIDARO_MODULES_WEBRTC_WEBRTC_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "relay/pkg/webrtc/candidates.h"

namespace vidaro::core {
class Registry;
}

namespace vidaro::webrtc {

// What the module starts with; set before Init (tests name their own loopback STUN server
// and turn loopback candidates on).
struct Settings {
  std::string listen = ":8555";
  std::string stun_host = "stun.l.google.com";  // on kStunPort unless stun_port says otherwise
  int stun_port = 19302;
  Filters filters;  // empty in the program
  // Static candidates ("host:port", host "stun" for the public address); none in the program.
  std::vector<std::string> candidates;
  // A connection that is not connected this long after its ICE starts fails and is removed
  // from its stream (tests shorten it).
  std::chrono::milliseconds ice_timeout{30000};
};
void SetSettings(Settings s);

// Probes the ICE port, builds the answering and dialling APIs and registers "webrtc",
// "webrtc/offer", "webrtc/candidate", "api/webrtc" and the "webrtc" source scheme.
void Init(core::Registry& registry);

// The address the ICE ports listen on after Init (":8555" when that port was free).
std::string ListenAddr();

// This machine's public IP as the module's STUN server sees it (one exchange within 3 s).
boost::asio::awaitable<tiltara::Result<std::string>> GetPublicIP();
// GetPublicIP at most every 5 minutes; after a failed refresh the address found before is
// served, the error only while none has been found.
boost::asio::awaitable<tiltara::Result<std::string>> GetCachedPublicIP();

}  // namespace vidaro::webrtc

#endif  // VIDARO_MODULES_WEBRTC_WEBRTC_H_
