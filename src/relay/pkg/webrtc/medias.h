#ifndef VIDARO_PKG_WEBRTC_MEDIAS_H_
#define VIDARO_PKG_WEBRTC_MEDIAS_H_

// What a connection's session descriptions mean for the relay's media model, seen from the
// relay's side: the remote's sendonly is the relay's recvonly.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "relay/core/media.h"
#include "relay/core/sdp.h"

namespace vidaro::webrtc {

// Video first, then audio (others dropped), each in SDP order; a sendrecv section gives a
// recvonly media with every codec and then a sendonly one without the helper codecs.
core::Medias UnmarshalMedias(const std::vector<core::MediaDescription>& descriptions);

// Adds to each audio media the relay sends the PCM variants it can convert to (PCMA/0,
// PCMU/0, L16/0, PCML/0); a second call adds nothing. Returns the same list.
core::Medias& WithResampling(core::Medias& medias);

// When the remote only receives audio, its answer takes over the formats our offer listed
// for the first audio section, so that every one of them stays usable. Never fails: on any
// problem the answer is returned as it came.
std::string FakeFormatsInAnswer(std::string_view offer, std::string_view answer);

// Appends one "a=<line>" per line to the first media section. Fails when there is none.
tiltara::Result<std::string> AppendCandidateLines(std::string_view sdp,
                                                  const std::vector<std::string>& lines);

struct ICEServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};
// A JSON list of {"urls": text or list, "username", "credential"}.
tiltara::Result<std::vector<ICEServer>> UnmarshalICEServers(std::string_view json);

}  // namespace vidaro::webrtc

#endif  // VIDARO_PKG_WEBRTC_MEDIAS_H_
