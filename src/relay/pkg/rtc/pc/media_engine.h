#ifndef VIDARO_PKG_RTC_PC_MEDIA_ENGINE_H_
#define VIDARO_PKG_RTC_PC_MEDIA_ENGINE_H_

// The codecs a peer connection offers and accepts, and how a remote codec is matched to ours.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vidaro::rtc {

enum class MediaKind : uint8_t { kAudio, kVideo };
const char* MediaKindName(MediaKind k);  // "audio", "video"
std::optional<MediaKind> MediaKindFromName(std::string_view name);

// Directions as the SDP names them, from the side that writes the section.
enum class Direction : uint8_t { kSendRecv, kSendOnly, kRecvOnly, kInactive };
const char* DirectionName(Direction d);
std::optional<Direction> DirectionFromName(std::string_view name);
// What the other side does: its sendonly is our recvonly.
Direction Reverse(Direction d);
// Sends only when both allow sending, receives only when both allow receiving.
Direction Intersect(Direction a, Direction b);
bool Sends(Direction d);
bool Receives(Direction d);

struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "goog-remb"
  std::string parameter;  // "pli", "fir" or empty
  bool operator==(const RtcpFeedback&) const = default;
};

struct CodecParameters {
  std::string mime_type;  // "video/H264", "audio/opus"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string fmtp;  // "packetization-mode=1;profile-level-id=42e01f"
  uint8_t payload_type = 0;
  std::vector<RtcpFeedback> rtcp_feedback;
  bool operator==(const CodecParameters&) const = default;
};

// MIME types compare without regard to case.
bool SameMimeType(std::string_view a, std::string_view b);
// The encoding name of a MIME type ("H264" of "video/H264").
std::string_view CodecName(std::string_view mime_type);

// Whether a remote codec is one of ours: the name (any case), clock rate and channel count
// (0 and 1 alike), and for H.264 the packetization mode and the profile (level aside; each
// profile by its meaning, whichever of its spellings a peer writes).
bool CodecMatches(const CodecParameters& ours, const CodecParameters& theirs);

class MediaEngine {
 public:
  static constexpr size_t kMaxCodecs = 64;
  // Fails on a MIME type of the other kind, a payload type outside 0..127, one taken already,
  // or too many codecs.
  tiltara::Status RegisterCodec(CodecParameters codec, MediaKind kind);
  // The stack's reports, NACK responder and generator and key-frame requests; without this,
  // a peer connection sends no RTCP of its own and keeps no send history.
  void RegisterDefaultInterceptors() { interceptors_ = true; }
  bool interceptors() const { return interceptors_; }

  const std::vector<CodecParameters>& Codecs(MediaKind kind) const {
    return kind == MediaKind::kAudio ? audio_ : video_;
  }
  // Ours that `theirs` matches, or nothing.
  std::optional<CodecParameters> Find(MediaKind kind, const CodecParameters& theirs) const;

 private:
  std::vector<CodecParameters> audio_;
  std::vector<CodecParameters> video_;
  bool interceptors_ = false;
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_PC_MEDIA_ENGINE_H_
