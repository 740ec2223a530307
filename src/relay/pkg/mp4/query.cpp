// What a request asks for and what the answer is called.
#include <algorithm>
#include <string>

#include "relay/pkg/h264/h264.h"
#include "relay/pkg/mp4/mp4.h"

namespace vidaro::mp4 {

namespace {

core::MediaPtr SendOnly(const char* kind, const std::vector<std::string>& names) {
  auto m = std::make_shared<core::Media>();
  m->Kind = kind;
  m->Direction = core::kDirectionSendonly;
  for (const auto& n : names) {
    auto c = std::make_shared<core::Codec>();
    c->Name = n;
    m->Codecs.push_back(std::move(c));
  }
  return m;
}

void WriteInt16(std::vector<uint8_t>& b, size_t at, int16_t v) {
  b[at] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

void WriteInt32(std::vector<uint8_t>& b, size_t at, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(u >> (24 - 8 * i));
}

size_t Find(const std::vector<uint8_t>& b, std::string_view what) {
  auto it = std::search(b.begin(), b.end(), what.begin(), what.end());
  return it == b.end() ? std::string::npos : static_cast<size_t>(it - b.begin());
}

}  // namespace

core::Medias ParseQuery(const Query& query) {
  auto it = query.find("mp4");
  if (it == query.end()) return core::ParseQuery(query);
  std::vector<std::string> audio = {"MPEG4-GENERIC"};
  const std::string first = it->second.empty() ? std::string() : it->second.front();
  if (!first.empty()) {
    audio.insert(audio.end(), {"PCMA", "PCMU", "L16", "PCML"});
    if (first != "flac") audio.insert(audio.end(), {"OPUS", "MPA"});
  }
  return {SendOnly(core::kKindVideo, {"H264", "H265"}), SendOnly(core::kKindAudio, audio)};
}

core::Medias ParseCodecs(std::string_view list, bool audio) {
  std::vector<std::string> video_names, audio_names;
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    if (item == "avc1.640029") {
      video_names.push_back("H264");
    } else if (item == "hvc1.1.6.L153.B0") {
      video_names.push_back("H265");
    } else if (item == "mp4a.40.2") {
      audio_names.push_back("MPEG4-GENERIC");
    } else if (item == "flac") {
      audio_names.insert(audio_names.end(), {"PCMA", "PCMU", "L16", "PCML"});
    } else if (item == "opus") {
      audio_names.push_back("OPUS");
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  core::Medias out;
  if (!video_names.empty()) out.push_back(SendOnly(core::kKindVideo, video_names));
  if (audio && !audio_names.empty()) out.push_back(SendOnly(core::kKindAudio, audio_names));
  return out;
}

std::string MimeCodecs(const std::vector<core::CodecPtr>& codecs) {
  std::string out;
  for (const auto& c : codecs) {
    std::string name;
    if (c->Name == "H264") {
      name = "avc1." + h264::GetProfileLevelID(c->FmtpLine);
    } else if (c->Name == "H265") {
      name = "hvc1.1.6.L153.B0";
    } else if (c->Name == "MPEG4-GENERIC") {
      name = "mp4a.40.2";
    } else if (c->Name == "MPA") {
      name = "mp4a.6B";  // MPEG-1 audio, the object type of its esds
    } else if (c->Name == "FLAC") {
      name = "flac";
    } else if (c->Name == "OPUS") {
      name = "opus";
    } else {
      continue;
    }
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

std::string ContentType(const std::vector<core::CodecPtr>& codecs) {
  return "video/mp4; codecs=\"" + MimeCodecs(codecs) + "\"";
}

bool PatchVideoRotate(std::vector<uint8_t>& init, int degrees) {
  // The tkhd matrix of the video track begins 100 bytes before its hdlr's handler type.
  const size_t at = Find(init, "vide");
  if (at == std::string::npos || at < 100) return false;
  int16_t a, b, c, d;
  switch (degrees) {
    case 0: a = 1, b = 0, c = 0, d = 1; break;
    case 90: a = 0, b = 1, c = -1, d = 0; break;
    case 180: a = -1, b = 0, c = 0, d = -1; break;
    case 270: a = 0, b = -1, c = 1, d = 0; break;
    default: return false;
  }
  const size_t m = at - 100;
  WriteInt16(init, m, a);
  WriteInt16(init, m + 4, b);
  WriteInt16(init, m + 12, c);
  WriteInt16(init, m + 16, d);
  return true;
}

bool PatchVideoScale(std::vector<uint8_t>& init, int x, int y) {
  const size_t at = Find(init, "pasp");
  if (at == std::string::npos || init.size() - at < 12) return false;
  WriteInt32(init, at + 4, x);
  WriteInt32(init, at + 8, y);
  return true;
}

}  // namespace vidaro::mp4
