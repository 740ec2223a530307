// The RTSP client's and server's decisions that need no socket.
#ifndef VIDARO_PKG_RTSP_RULES_H_
#define VIDARO_PKG_RTSP_RULES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/core/io.h"
#include "relay/core/media.h"
#include "relay/pkg/tcp/url.h"

// The client's and server's decisions that need no socket.
namespace vidaro::rtsp {

// An address as cameras give it: a doubled "rtsp://rtsp://" is cut, and a host whose port
// is broken ("host:554abc/x" style, "...after host") gets one ":" before its path, once.
Result<tcp::Url> UrlParse(std::string_view text);

// The session identifier and announced time-out of a SETUP answer's "Session" header.
struct SessionInfo {
  std::string session;
  int keepalive = 0;  // seconds; 0 = none announced or unreadable
};
SessionInfo ParseSession(std::string_view header);

// The interleaved RTP channel that the server chose; "wrong transport: %s" for any answer
// that is not interleaved TCP.
Result<uint8_t> ParseTransportChannel(std::string_view header);
// What the client asks for on track i.
std::string SetupTransport(size_t track);
// The address a track is set up at: an absolute control address, or base + "/" + control.
Result<tcp::Url> TrackAddress(const tcp::Url& base, std::string_view control);
// Describe's media filter: the medias whose kind occurs in `filter` ("" keeps all).
core::Medias FilterMedias(const core::Medias& medias, std::string_view filter);

// Server: the track number of a SETUP address ("trackID=1"), -1 when it has none.
int ReqTrackID(const tcp::Url& url);
// The "Require" tag of a DESCRIBE that asks a camera for its audio back channel (ONVIF).
inline constexpr const char* kBackchannelRequire = "www.onvif.org/ver20/backchannel";
inline constexpr const char* kPublicMethods =
    "OPTIONS, SETUP, TEARDOWN, DESCRIBE, PLAY, PAUSE, ANNOUNCE, RECORD";
inline constexpr const char* kBasicChallenge = "Basic realm=\"vidaro\"";

}  // namespace vidaro::rtsp

#endif  // VIDARO_PKG_RTSP_RULES_H_
