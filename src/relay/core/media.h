#ifndef VIDARO_CORE_MEDIA_H_
#define VIDARO_CORE_MEDIA_H_

// A track offer (kind, direction, codecs) and its matching.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/core/codec.h"

namespace vidaro::core {

// Seen from the side that owns the media: a producer's media that delivers packets is
// "recvonly", a consumer's media that wants packets is "sendonly".
inline constexpr const char* kDirectionRecvonly = "recvonly";
inline constexpr const char* kDirectionSendonly = "sendonly";
inline constexpr const char* kDirectionSendRecv = "sendrecv";

// One track offer: a kind, a direction and the codecs it can carry, most preferred first.
struct Media {
  std::string Kind;
  std::string Direction;
  std::vector<CodecPtr> Codecs;
  std::string ID;

  // The first codec that the wanted codec accepts, or none.
  CodecPtr MatchCodec(const Codec& wanted) const;
  // Whether one codec is "ALL" (the consumer wants every matching track).
  bool MatchAll() const;
  bool Equal(const Media& other) const;
  std::shared_ptr<Media> Clone() const;
  // "video, recvonly, H264, PCMA/8000"; the JSON form is this text too.
  std::string String() const;
};

using MediaPtr = std::shared_ptr<Media>;
using Medias = std::vector<MediaPtr>;

struct CodecPair {
  CodecPtr producer;
  CodecPtr consumer;
};
// The codecs by which a producer media can feed a consumer media, or none.
std::optional<CodecPair> MatchMedia(const Media& producer, const Media& consumer);

struct MediaDescription;
MediaPtr UnmarshalMedia(const MediaDescription& md);
// Medias wanted by a query: keys "video" and "audio", one media per value, "sendonly".
Medias ParseQuery(const std::map<std::string, std::vector<std::string>>& query);
// A session description text of each media's first codec.
std::string MarshalSDP(const std::string& name, const Medias& medias);

}  // namespace vidaro::core

#endif  // VIDARO_CORE_MEDIA_H_
