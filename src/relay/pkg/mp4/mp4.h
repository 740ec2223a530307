// Fragmented MP4 of a stream's tracks: the muxer, the medias asked for, and the MIME type.
#ifndef VIDARO_PKG_MP4_MP4_H_
#define VIDARO_PKG_MP4_MP4_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/codec.h"
#include "relay/core/media.h"
#include "relay/core/packet.h"

// Fragmented MP4 of a stream's tracks: one initialisation segment, one fragment per packet;
// the medias a request or a browser asks for, and the MIME type of the result.
namespace vidaro::mp4 {

// Each track keeps its own decode time in its codec's clock; the fragment counter is shared.
// Track i is track id i + 1 in every box.
class Muxer {
 public:
  void AddTrack(core::CodecPtr codec);
  // ftyp and moov for every track added; fails on an AAC configuration that is not hex.
  Result<std::vector<uint8_t>> GetInit() const;
  // moof and mdat of one packet of track `track` (none for a track never added).
  std::vector<uint8_t> GetPayload(uint8_t track, const core::Packet& p);
  void Reset();
  size_t size() const { return tracks_.size(); }

 private:
  struct Track {
    core::CodecPtr codec;
    uint64_t dts = 0;
    uint32_t pts = 0;
    uint32_t last = 0;  // the last duration taken from the timestamps, 0 before one
  };
  uint32_t index_ = 0;
  std::vector<Track> tracks_;
};

// Sample flags of an access unit: a sync sample when an IDR (H.264) or IRAP (H.265) slice
// comes first; never reads past the payload.
uint32_t SampleFlags(std::string_view codec, std::span<const uint8_t> avcc);

// The medias an HTTP query asks for: "mp4" (bare, "flac" or any other value) or, without it,
// the keys "video" and "audio".
using Query = std::map<std::string, std::vector<std::string>>;
core::Medias ParseQuery(const Query& query);
// The medias of a browser's codec list ("avc1.640029,mp4a.40.2"); empty when nothing is known.
core::Medias ParseCodecs(std::string_view list, bool audio);
// The codecs parameter of a MIME type: one name per codec it knows, joined by ",".
std::string MimeCodecs(const std::vector<core::CodecPtr>& codecs);
// video/mp4; codecs="..."
std::string ContentType(const std::vector<core::CodecPtr>& codecs);

// Turns the video track's matrix by 0, 90, 180 or 270 degrees; false for other angles or
// without a video track.
bool PatchVideoRotate(std::vector<uint8_t>& init, int degrees);
// Sets the video track's pixel aspect; false without one.
bool PatchVideoScale(std::vector<uint8_t>& init, int x, int y);

}  // namespace vidaro::mp4

#endif  // VIDARO_PKG_MP4_MP4_H_
