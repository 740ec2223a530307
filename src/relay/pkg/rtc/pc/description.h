#ifndef VIDARO_PKG_RTC_PC_DESCRIPTION_H_
#define VIDARO_PKG_RTC_PC_DESCRIPTION_H_

// The WebRTC reading of session descriptions on the relay's one SDP model: what a remote offer
// or answer asks for, and the text of our own offers and answers (unified plan, every section
// bundled on one transport, rtcp-mux).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "relay/pkg/rtc/pc/media_engine.h"

namespace vidaro::rtc {

// Outside input is bounded before it is read.
inline constexpr size_t kMaxSdpSize = 128 * 1024;
inline constexpr size_t kMaxSdpMedias = 64;
inline constexpr size_t kMaxSdpCodecs = 64;      // per section
inline constexpr size_t kMaxSdpCandidates = 64;  // in the whole description
inline constexpr size_t kMaxSdpSsrcs = 32;       // per section
inline constexpr size_t kMaxMidSize = 32;
inline constexpr uint32_t kDefaultMaxMessageSize = 65536;  // RFC 8841 when none is given

struct Extmap {
  uint16_t id = 0;
  std::string uri;
  bool operator==(const Extmap&) const = default;
};

struct MediaSection {
  std::string kind;       // "audio", "video", "application", or what the remote wrote
  bool rejected = false;  // port 0
  std::string mid;
  Direction direction = Direction::kSendRecv;
  std::vector<std::string> formats;
  std::vector<CodecParameters> codecs;  // rtpmap'd formats (and the static ones), in order
  std::vector<Extmap> extmaps;
  std::vector<uint32_t> ssrcs;  // media sources; repair ones of an FID group left out
  std::string cname;
  std::string msid_stream, msid_track;
  bool rtcp_mux = false;
  std::optional<uint16_t> sctp_port;
  uint32_t max_message_size = kDefaultMaxMessageSize;
  // Transport attributes as written here (the session's apply where a section has none).
  std::string ice_ufrag, ice_pwd, fingerprint, setup;
};

struct RemoteSdp {
  std::vector<MediaSection> medias;
  std::vector<std::string> bundle;  // mids of the first BUNDLE group
  // The transport's, from the first section of the bundle (or the session).
  std::string ice_ufrag, ice_pwd, fingerprint, setup;
  std::vector<std::string> candidates;  // "candidate:..." lines, in order
  bool end_of_candidates = false;
  bool ice_lite = false;
};

// Reads a remote description. Refused: more than kMaxSdpSize bytes, no media section, more
// than kMaxSdpMedias of them, no ICE credentials or fingerprint, a fingerprint that is not
// sha-256, an RTP section without rtcp-mux, a mid that is not a token or is used twice.
tiltara::Result<RemoteSdp> ReadDescription(std::string_view sdp);
// Gives each section of an offer that has no mid one that no other section has, so that the
// answer and its bundle name every section.
void NameSections(RemoteSdp& d);
// The same names for the sections' mids in order (empty: none): what the sections of an offer
// go by once it is set as the remote description.
std::vector<std::string> SectionNames(std::vector<std::string> mids);

struct LocalMedia {
  std::string kind;  // "audio", "video", "application"
  std::string mid;
  bool rejected = false;
  Direction direction = Direction::kSendRecv;
  std::vector<CodecParameters> codecs;
  std::vector<std::string> rejected_formats;  // the format list of a rejected section
  std::vector<Extmap> extmaps;
  // The sending source, when the section sends a track.
  std::optional<uint32_t> ssrc;
  std::string msid_stream, msid_track;
  uint16_t sctp_port = 5000;
  uint32_t max_message_size = 262144;
};

struct LocalSdp {
  uint64_t session_id = 0;
  uint64_t session_version = 2;
  std::string ice_ufrag, ice_pwd, fingerprint, setup;  // setup: "actpass", "active", "passive"
  std::string cname;
  std::vector<LocalMedia> medias;
  std::vector<std::string> candidates;  // "candidate:..." lines, in the first section
  bool end_of_candidates = false;
};

std::string WriteDescription(const LocalSdp& d);

// The codecs of `theirs` that we have (their payload types and fmtp, feedback both sides
// know), in their order, limited to `ours`.
std::vector<CodecParameters> NegotiateCodecs(const std::vector<CodecParameters>& ours,
                                             const std::vector<CodecParameters>& theirs);

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_PC_DESCRIPTION_H_
