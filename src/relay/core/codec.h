#ifndef VIDARO_CORE_CODEC_H_
#define VIDARO_CORE_CODEC_H_

// The codec record of a track: name, clock, channels, format parameters.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace vidaro::core {

struct MediaDescription;

inline constexpr const char* kKindVideo = "video";
inline constexpr const char* kKindAudio = "audio";

inline constexpr const char* kCodecAny = "ANY";  // any codec: the first that matches
inline constexpr const char* kCodecAll = "ALL";  // any codec: every matching track

inline constexpr uint8_t kPayloadTypeRaw = 255;  // whole frames, not RTP payloads

// One encoding with its clock and parameters. Codecs are shared by pointer: a track is found
// by the identity of its codec record.
struct Codec {
  std::string Name;        // upper case, "ANY"/"ALL", or a bare payload type
  uint32_t ClockRate = 0;  // 0: unset (wanted: any clock)
  uint8_t Channels = 0;    // 0: unset (wanted: any count)
  std::string FmtpLine;
  uint8_t PayloadType = 0;

  std::string Kind() const;
  bool IsVideo() const;
  bool IsAudio() const;
  bool IsRTP() const { return PayloadType != kPayloadTypeRaw; }
  // "H264", "PCMA/8000", "OPUS/48000/2".
  std::string String() const;
  std::string PrintName() const;
  // Whether this (producer) codec satisfies the wanted one.
  bool Match(const Codec& wanted) const;
  std::shared_ptr<Codec> Clone() const { return std::make_shared<Codec>(*this); }
  nlohmann::ordered_json ToJSON() const;
};

using CodecPtr = std::shared_ptr<Codec>;

// "video", "audio" or "" for a codec name.
std::string GetKind(std::string_view name);
// What a media description's rtpmap and fmtp attributes say, by payload type: read once, so
// that a media with many formats and attributes costs one pass over them, not one per format.
// Refers into the description, which must outlive it.
class FormatAttributes {
 public:
  explicit FormatAttributes(const MediaDescription& md);
  struct Entry {
    // The rtpmap values up to the first that names a codec (earlier ones name nothing).
    std::vector<std::string_view> rtpmaps;
    bool named = false;
    std::string_view fmtp;  // the first non-empty format parameters
  };
  const Entry* Find(std::string_view payload_type) const;

 private:
  std::unordered_map<std::string_view, Entry> by_type_;
};

// The codec of one payload type of an SDP media description.
CodecPtr UnmarshalCodec(const MediaDescription& md, std::string_view payload_type);
CodecPtr UnmarshalCodec(const MediaDescription& md, std::string_view payload_type,
                        const FormatAttributes& attributes);
// "pcm_s16le/48000/2", "aac", ...; none for names outside the short list.
CodecPtr ParseCodecString(std::string_view s);

}  // namespace vidaro::core

#endif  // VIDARO_CORE_CODEC_H_
