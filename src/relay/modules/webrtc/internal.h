#ifndef VIDARO_MODULES_WEBRTC_INTERNAL_H_
#define VIDARO_MODULES_WEBRTC_INTERNAL_H_

// Module state shared by the WebSocket, HTTP and source-client paths.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "relay/core/http.h"
#include "relay/core/registry.h"
#include "relay/pkg/rtc/pc/peer_connection.h"
#include "relay/pkg/webrtc/conn.h"

namespace vidaro::webrtc {

// A peer connection for the relay as the dialling (active) or answering side.
tiltara::Result<std::shared_ptr<rtc::PeerConnection>> PeerConnectionFactory(bool active);
// The answering API with the given ICE servers and the stack's default semantics.
tiltara::Result<std::shared_ptr<rtc::PeerConnection>> ServerPeerConnection(
    std::vector<rtc::IceServer> servers);
// The dialling side's fresh API without listeners (the vendor clients take one each).
tiltara::Result<std::shared_ptr<rtc::PeerConnection>> FreshPeerConnection(
    std::vector<rtc::IceServer> servers);

bool ModuleFilterCandidate(const rtc::Candidate* c);

// Remote candidates that come before their offer are held for the connection to come: no more
// than its ICE agent takes, none longer than a candidate line may be. False: `line` is dropped.
inline constexpr size_t kMaxEarlyCandidates = 64;
inline constexpr size_t kMaxCandidateLine = 1024;
bool HoldEarlyCandidate(std::vector<std::string>& held, std::string_view line);
// The lines of the static candidates, a "stun" entry left out while its address is unknown.
boost::asio::awaitable<std::vector<std::string>> StaticCandidateLines();

// Port probe of the ICE listener: the first port from the given one on (up to 100 tries,
// 65535 going on at 1024) that a TCP listener can take.
std::string GetAvailableListenAddr(const std::string& address);

// "api/webrtc".
boost::asio::awaitable<void> SyncHandler(core::Request r, core::ResponseWriter& w);
bool IsConsumer(Conn& conn);
// The "webrtc" source scheme.
tiltara::Result<std::shared_ptr<core::Producer>> StreamsHandler(const std::string& source);

}  // namespace vidaro::webrtc

#endif  // VIDARO_MODULES_WEBRTC_INTERNAL_H_
