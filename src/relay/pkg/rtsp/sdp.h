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

// The medias of a camera's or publisher's description, repaired when malformed.
Result<core::Medias> UnmarshalSDP(std::string_view text);

}  // namespace vidaro::rtsp

#endif  // VIDARO_PKG_RTSP_SDP_H_
