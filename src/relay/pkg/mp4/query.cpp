// What a request asks for and what the answer is called.
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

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

uint32_t ReadUint32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// A box: its header's first byte and its whole size.
struct Box {
  size_t at = 0, size = 0;
  size_t end() const { return at + size; }
};

// The first box of `type` among the boxes from `from` to `to`; the walk stops at a size that
// does not fit, so no bytes inside another box's data are taken for a box.
std::optional<Box> Child(const std::vector<uint8_t>& b, size_t from, size_t to,
                         std::string_view type) {
  for (size_t at = from; at + 8 <= to;) {
    const size_t size = ReadUint32(b, at);
    if (size < 8 || size > to - at) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(&b[at + 4]), 4) == type) {
      return Box{at, size};
    }
    at += size;
  }
  return std::nullopt;
}

// Walks a path of types ("mdia/hdlr") below a box whose children start `skip` bytes in.
std::optional<Box> Path(const std::vector<uint8_t>& b, Box in, size_t skip,
                        std::initializer_list<std::string_view> path) {
  size_t from = in.at + skip;
  std::optional<Box> box;
  for (std::string_view type : path) {
    if (from > in.end()) return std::nullopt;
    box = Child(b, from, in.end(), type);
    if (!box) return std::nullopt;
    in = *box;
    from = in.at + 8;
  }
  return box;
}

// The first trak of moov whose media handler is "vide".
std::optional<Box> VideoTrack(const std::vector<uint8_t>& b) {
  auto moov = Child(b, 0, b.size(), "moov");
  if (!moov) return std::nullopt;
  for (size_t from = moov->at + 8;;) {
    auto trak = Child(b, from, moov->end(), "trak");
    if (!trak) return std::nullopt;
    auto hdlr = Path(b, *trak, 8, {"mdia", "hdlr"});
    // hdlr: header, version and flags, pre-defined, then the handler type.
    if (hdlr && hdlr->size >= 20 &&
        std::string_view(reinterpret_cast<const char*>(&b[hdlr->at + 16]), 4) == "vide") {
      return trak;
    }
    from = trak->end();
  }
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
  int16_t a, b, c, d;
  switch (degrees) {
    case 0: a = 1, b = 0, c = 0, d = 1; break;
    case 90: a = 0, b = 1, c = -1, d = 0; break;
    case 180: a = -1, b = 0, c = 0, d = -1; break;
    case 270: a = 0, b = -1, c = 1, d = 0; break;
    default: return false;
  }
  auto trak = VideoTrack(init);
  if (!trak) return false;
  auto tkhd = Path(init, *trak, 8, {"tkhd"});
  // The matrix follows the times, track id, duration, layer, group and volume: at byte 48
  // (60 in version 1, whose times and duration are 64-bit).
  if (!tkhd || tkhd->size < 12) return false;
  const size_t m = tkhd->at + (init[tkhd->at + 8] == 1 ? 60 : 48);
  if (m + 36 > tkhd->end()) return false;
  WriteInt16(init, m, a);
  WriteInt16(init, m + 4, b);
  WriteInt16(init, m + 12, c);
  WriteInt16(init, m + 16, d);
  return true;
}

bool PatchVideoScale(std::vector<uint8_t>& init, int x, int y) {
  auto trak = VideoTrack(init);
  if (!trak) return false;
  auto stsd = Path(init, *trak, 8, {"mdia", "minf", "stbl", "stsd"});
  // stsd: version and flags, the entry count, then the entries; a visual entry's boxes start
  // after its 78 bytes of fields.
  if (!stsd || stsd->size < 16 + 8) return false;
  const size_t entry_size = ReadUint32(init, stsd->at + 16);
  if (entry_size < 86 || entry_size > stsd->size - 16) return false;
  const Box entry{stsd->at + 16, entry_size};
  auto pasp = Path(init, entry, 86, {"pasp"});
  if (!pasp || pasp->size < 16) return false;
  WriteInt32(init, pasp->at + 8, x);
  WriteInt32(init, pasp->at + 12, y);
  return true;
}

}  // namespace vidaro::mp4
