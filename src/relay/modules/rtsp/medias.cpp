// The medias a player asks for by its query, and the audio it may send back.
#include "relay/modules/rtsp/medias.h"

#include <boost/url/parse_query.hpp>

#include <memory>
#include <string>

#include "app/log.h"

namespace vidaro::rtsp {
namespace {

using tiltara::app::Log;

core::CodecPtr NewCodec(const char* name, uint32_t clock_rate = 0, uint8_t channels = 0) {
  auto c = std::make_shared<core::Codec>();
  c->Name = name;
  c->ClockRate = clock_rate;
  c->Channels = channels;
  return c;
}

core::MediaPtr NewMedia(const char* kind, const char* direction,
                        std::vector<core::CodecPtr> codecs) {
  auto m = std::make_shared<core::Media>();
  m->Kind = kind;
  m->Direction = direction;
  m->Codecs = std::move(codecs);
  return m;
}

}  // namespace

// A repeated key keeps its values in one list, and a key without "=" gets an empty text, so that
// "video&audio=PCMA" still has "video" as a key. Malformed text gives an error, which RequestQuery
// turns into an empty query.
Result<core::Query> ParseUrlQuery(std::string_view raw) {
  auto params = boost::urls::parse_query(raw);
  if (!params) return Error("invalid query: " + params.error().message());
  core::Query out;
  for (auto p : *params) {
    out[p.key.decode()].push_back(p.has_value ? p.value.decode() : std::string());
  }
  return out;
}

// Only the presence of "mp4" counts: "mp4=0" selects the same list, and the other keys then play
// no part in the medias. An empty result makes OnDescribe fall back to the default medias.
core::Medias ParseQuery(const core::Query& query) {
  Log("[RTSP] 开始解析查询参数");
  if (query.contains("mp4")) {
    Log("[RTSP] 检测到mp4参数，返回MP4媒体配置");
    core::Medias medias = {
        NewMedia(core::kKindVideo, core::kDirectionSendonly, {NewCodec("H264"), NewCodec("H265")}),
        NewMedia(core::kKindAudio, core::kDirectionSendonly, {NewCodec("MPEG4-GENERIC")}),
    };
    Log("[RTSP] MP4媒体配置包含 " + std::to_string(medias.size()) + " 个媒体项");
    return medias;
  }
  Log("[RTSP] 未检测到mp4参数，使用核心库的ParseQuery方法");
  core::Medias medias = core::ParseQuery(query);
  Log("[RTSP] 核心库返回 " + std::to_string(medias.size()) + " 个媒体项");
  return medias;
}

// The list holds shared pointers, so copying it alone would leave connections sharing the same
// objects. OnDescribe hands each player a clone of the module's default medias, and a change made
// on one connection does not reach the next player.
core::Medias DeepCopy(const core::Medias& medias) {
  core::Medias out;
  out.reserve(medias.size());
  for (const auto& m : medias) out.push_back(m->Clone());
  return out;
}

// The direction is the server's view: it receives this audio. Each call builds new objects, so
// connections share none. L16, PCMA and PCMU are listed at 16000 before 8000, which puts the
// higher rate first.
core::MediaPtr BackchannelMedia() {
  return NewMedia(core::kKindAudio, core::kDirectionRecvonly,
                  {NewCodec("OPUS", 48000, 2), NewCodec("L16", 16000), NewCodec("PCMA", 16000),
                   NewCodec("PCMU", 16000), NewCodec("L16", 8000), NewCodec("PCMA", 8000),
                   NewCodec("PCMU", 8000)});
}

}  // namespace vidaro::rtsp
