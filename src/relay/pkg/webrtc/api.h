#ifndef VIDARO_PKG_WEBRTC_API_H_
#define VIDARO_PKG_WEBRTC_API_H_

// WebRTC API objects with the relay's codec table and, for the answering side, the shared UDP
// and TCP ports.

#include <memory>
#include <string>

#include "common/error.h"
#include "relay/pkg/rtc/pc/api.h"
#include "relay/pkg/webrtc/candidates.h"

namespace vidaro::webrtc {

// Audio first: Opus, PCMU, PCMA; then H.264 in three profiles and H.265.
tiltara::Status RegisterDefaultCodecs(rtc::MediaEngine& engine);

// The settings an API is built with (tests read them back).
rtc::SettingEngine NewSettings(const Filters* filters);

// network: "", "tcp" or "udp"; address: ":8555", or "" for an API without listeners. A
// listener that cannot be opened is left out without error.
tiltara::Result<std::shared_ptr<rtc::Api>> NewServerAPI(const std::string& network,
                                                        const std::string& address,
                                                        const Filters* filters);

}  // namespace vidaro::webrtc

#endif  // VIDARO_PKG_WEBRTC_API_H_
