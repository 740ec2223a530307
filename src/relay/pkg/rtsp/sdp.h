// Session descriptions as cameras and publishers send them: checks, repairs, bounds and medias.
#ifndef VIDARO_PKG_RTSP_SDP_H_
#define VIDARO_PKG_RTSP_SDP_H_

#include <optional>
#include <string>
#include <string_view>

#include "relay/core/io.h"
#include "relay/core/media.h"

namespace vidaro::rtsp {

// Why a description is not well formed (RFC 8866 line order and fields); nothing when it is.
// ended_early: the text stops inside its last line (no final line feed).
struct SdpFault {
  std::string text;
  bool ended_early = false;
};
std::optional<SdpFault> CheckSDP(std::string_view text);

// The repairs made to a description that is not well formed: "s=" and "c=" lines removed, a
// fixed session header before the first media, unknown media types made "application", a
// final line feed when the text ended early.
std::string RepairSDP(std::string_view text, bool ended_early);

// Bounds on what one description may hold; past them it is refused. A track has one RTP and
// one RTCP channel of the 256 interleaved ones, and a payload type is 7 bits.
inline constexpr size_t kMaxSdpMedias = 64;
inline constexpr size_t kMaxSdpFormats = 128;
inline constexpr size_t kMaxSdpAttributes = 1024;
// A description longer than this is read on the worker pool: even a linear read of it takes
// an I/O thread too long.
inline constexpr size_t kSdpReadOffIo = 16 * 1024;

// The medias of a camera's or publisher's description, repaired when malformed. Linear in the
// length of the text.
Result<core::Medias> UnmarshalSDP(std::string_view text);

}  // namespace vidaro::rtsp

#endif  // VIDARO_PKG_RTSP_SDP_H_
