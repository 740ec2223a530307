// What a player asks the server for: its query, the medias it wants, and the back-channel audio.
#ifndef VIDARO_MODULES_RTSP_MEDIAS_H_
#define VIDARO_MODULES_RTSP_MEDIAS_H_

#include <string_view>

#include "relay/core/http.h"
#include "relay/core/io.h"
#include "relay/core/media.h"

// What a player asks the server for.
namespace vidaro::rtsp {

// A URL query ("video&audio=PCMA") by key, values decoded and in order.
Result<core::Query> ParseUrlQuery(std::string_view raw);

// The medias of a player's query: "mp4" asks for what an MP4 file can hold (H.264 or H.265
// video, AAC audio), else the "video" and "audio" keys of the media model.
core::Medias ParseQuery(const core::Query& query);

// Every media and codec copied, so that a connection may change its own.
core::Medias DeepCopy(const core::Medias& medias);

// The audio a player may send back ("backchannel=1"), most preferred first.
core::MediaPtr BackchannelMedia();

}  // namespace vidaro::rtsp

#endif  // VIDARO_MODULES_RTSP_MEDIAS_H_
