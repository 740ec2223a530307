// FLV: the file header, tag headers, the decoder configurations and the frames tags carry.
#ifndef VIDARO_PKG_FLV_FLV_H_
#define VIDARO_PKG_FLV_FLV_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "relay/core/codec.h"
#include "relay/core/io.h"
#include "relay/core/packet.h"

// FLV: the file header, tag headers, the decoder configurations the probe looks for and the
// frames the reader passes on.
namespace vidaro::flv {

using Bytes = std::span<const uint8_t>;

inline constexpr size_t kHeaderSize = 9;
inline constexpr size_t kTagHeaderSize = 15;  // previous tag size included
inline constexpr uint8_t kTagAudio = 8;
inline constexpr uint8_t kTagVideo = 9;
inline constexpr uint8_t kTagScript = 18;

// The data offset of a file header (at least 9); "flv: wrong header" unless it begins "FLV".
Result<uint32_t> ParseHeader(Bytes header);

struct TagHeader {
  uint8_t type = 0;
  uint32_t size = 0;
  uint32_t timestamp = 0;  // milliseconds, extension byte included
};
// The 15 bytes in front of a tag's data.
TagHeader ParseTagHeader(Bytes b);

// The video codec of a configuration tag (H.264 legacy, H.265 extended "hvc1"), or none.
core::CodecPtr VideoConfig(Bytes data);
// The AAC codec of a configuration tag, or none.
core::CodecPtr AudioConfig(Bytes data);

struct MetaHints {
  bool video = true;  // whether the metadata leaves video to be expected
  bool audio = true;
};
// For a script tag holding "onMetaData": which tracks it announces; none for other tags.
bool ReadMetadata(Bytes data, MetaHints& hints);

// The frame a tag carries, stamped in `clock_rate` ticks with its decoding time; a video frame's
// composition time goes into the extension-profile field, as MPEG-TS frames carry theirs. None
// for configuration tags, other packet types and tags too short to cut.
std::shared_ptr<core::Packet> TagPacket(const TagHeader& tag, Bytes data, uint32_t clock_rate);

}  // namespace vidaro::flv

#endif  // VIDARO_PKG_FLV_FLV_H_
