// Codec records: names, kinds, SDP and JSON text.

#include "relay/core/codec.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "relay/core/bytes.h"
#include "relay/core/helpers.h"
#include "relay/core/sdp.h"

namespace vidaro::core {

namespace {

// Turns SDP media descriptions and short codec strings into codec records, and turns records back
// into kinds, display text and JSON. Names meet in one table, searched by exact upper-case name,
// so both parsers produce its spelling wherever they recognise a codec. For SDP, the attributes
// are first grouped by payload type; the record is then built from that group, falling back on the
// payload number and bandwidth when no rtpmap gives a name. In a record, a clock rate or channel
// count of 0 means unspecified.
struct CodecName {
  std::string_view name, kind, json, print;
};

// The array size must equal the number of rows: a spare row would have an empty name, and Lookup
// would then find an entry for a codec without one.
constexpr std::array<CodecName, 17> kCodecNames{{
    {"AV1", kKindVideo, "av1", "AV1"},
    {"VP8", kKindVideo, "vp8", "VP8"},
    {"VP9", kKindVideo, "vp9", "VP9"},
    {"RAW", kKindVideo, "rawvideo", "RAW"},
    {"JPEG", kKindVideo, "mjpeg", "JPEG"},
    {"H264", kKindVideo, "h264", "H264"},
    {"H265", kKindVideo, "hevc", "H265"},
    {"ELD", kKindAudio, "aac/eld", "ELD"},
    {"L16", kKindAudio, "pcm_s16be", "S16B"},
    {"PCML", kKindAudio, "pcm_s16le", "S16L"},
    {"MPA", kKindAudio, "mp3", "MPA"},
    {"PCMA", kKindAudio, "pcm_alaw", "PCMA"},
    {"PCMU", kKindAudio, "pcm_mulaw", "PCMU"},
    {"OPUS", kKindAudio, "opus", "OPUS"},
    {"FLAC", kKindAudio, "flac", "FLAC"},
    {"G722", kKindAudio, "G722", "G722"},
    {"MPEG4-GENERIC", kKindAudio, "aac", "AAC"},
}};

// Compares case-sensitively; callers must pass the upper-case name.
const CodecName* Lookup(std::string_view name) {
  for (const auto& c : kCodecNames) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps empty parts and returns at least one, even for empty input, so callers may read parts[0]
// unchecked. The parts are views into `s`.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t i = 0;;) {
    size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

}  // namespace

// Empty for a name outside the table, so such a codec is neither video nor audio.
std::string GetKind(std::string_view name) {
  const auto* c = Lookup(name);
  return c ? std::string(c->kind) : std::string();
}

std::string Codec::Kind() const { return GetKind(Name); }
bool Codec::IsVideo() const { return Kind() == kKindVideo; }
bool Codec::IsAudio() const { return Kind() == kKindAudio; }

// Leaves out a rate of 90000, the usual RTP video clock: H264 at 90000 gives "H264", OPUS at 48000
// with 2 channels gives "OPUS/48000/2".
std::string Codec::String() const {
  std::string s = Name;
  if (ClockRate != 0 && ClockRate != 90000) s += "/" + std::to_string(ClockRate);
  if (Channels != 0) s += "/" + std::to_string(Channels);
  return s;
}

std::string Codec::PrintName() const {
  const auto* c = Lookup(Name);
  return c ? std::string(c->print) : Name;
}

// Not symmetric: only a 0 in `wanted` is a wildcard. Wanted PCMA with rate 0 accepts PCMA/8000,
// but wanted PCMA/8000 refuses a codec whose own rate is 0.
bool Codec::Match(const Codec& wanted) const {
  if (wanted.Name == kCodecAny || wanted.Name == kCodecAll) return true;
  return wanted.Name == Name && (wanted.ClockRate == 0 || wanted.ClockRate == ClockRate) &&
         (wanted.Channels == 0 || wanted.Channels == Channels);
}

nlohmann::ordered_json Codec::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (Channels != 0) j["channels"] = Channels;
  if (!Name.empty()) {
    const auto* c = Lookup(Name);
    j["codec_name"] = c ? std::string(c->json) : Name;
    j["codec_type"] = c ? std::string(c->kind) : std::string();
  }
  if (Name == "H264") {
    // A prefix read never returns an error, so value() holds even when the parameter is absent or
    // malformed; the size check below then decides.
    const std::string text =
        DecodeBase64(Between(FmtpLine, "sprop-parameter-sets=", ","), Base64Read::kPrefix).value();
    const std::vector<uint8_t> sps(text.begin(), text.end());
    // Byte 1 of an H.264 SPS is the profile and byte 3 the level, so four bytes are needed.
    // "Z0IAHw" decodes to 67 42 00 1F: profile 66, Baseline, and level 31, meaning 3.1.
    if (sps.size() > 3) {
      std::string profile;
      switch (sps[1]) {
        case 66: profile = "Baseline"; break;
        case 77: profile = "Main"; break;
        case 88: profile = "Extended"; break;
        case 100: profile = "High"; break;
        default: {
          char hex[8];
          std::snprintf(hex, sizeof hex, "0x%02X", sps[1]);
          profile = hex;
        }
      }
      j["level"] = sps[3];
      j["profile"] = profile;
    }
  }
  if (ClockRate != 0 && ClockRate != 90000) j["sample_rate"] = ClockRate;
  return j;
}

FormatAttributes::FormatAttributes(const MediaDescription& md) {
  for (const auto& a : md.attributes) {
    const bool rtpmap = a.key == "rtpmap";
    if (!rtpmap && a.key != "fmtp") continue;
    std::string_view v = a.value;
    const size_t sp = v.find(' ');
    std::string_view type = v.substr(0, sp);
    if (type.empty()) continue;
    Entry& e = by_type_[type];
    if (rtpmap) {
      // Nameless rtpmaps before the first named one are kept too, because UnmarshalCodec still
      // takes a rate from them.
      if (e.named) continue;
      e.rtpmaps.push_back(v);
      // The name is the text after the first blank up to "/" (the whole value without one).
      std::string_view name = sp == std::string_view::npos ? v : v.substr(sp + 1);
      e.named = !name.substr(0, name.find('/')).empty();
    } else if (e.fmtp.empty() && sp != std::string_view::npos) {
      // The first fmtp with text after the payload type wins; later ones are ignored.
      e.fmtp = v.substr(sp + 1);
    }
  }
}

const FormatAttributes::Entry* FormatAttributes::Find(std::string_view payload_type) const {
  auto it = by_type_.find(payload_type);
  return it == by_type_.end() ? nullptr : &it->second;
}

// Indexes all attributes on each call; for several payload types of one description, build
// FormatAttributes once and use the other overload.
CodecPtr UnmarshalCodec(const MediaDescription& md, std::string_view payload_type) {
  return UnmarshalCodec(md, payload_type, FormatAttributes(md));
}

CodecPtr UnmarshalCodec(const MediaDescription& md, std::string_view payload_type,
                        const FormatAttributes& attributes) {
  auto c = std::make_shared<Codec>();
  c->PayloadType = static_cast<uint8_t>(Atoi(payload_type));
  static const FormatAttributes::Entry kNone;
  const FormatAttributes::Entry* found = attributes.Find(payload_type);
  const FormatAttributes::Entry& e = found != nullptr ? *found : kNone;
  for (std::string_view v : e.rtpmaps) {
    // A rate read from a nameless rtpmap survives: "96 /8000" followed by "96 PCMA" gives PCMA at
    // 8000.
    if (!c->Name.empty()) break;
    if (auto sp = v.find(' '); sp != std::string_view::npos) v.remove_prefix(sp + 1);
    auto parts = Split(v, '/');
    c->Name = Upper(parts[0]);
    if (parts.size() >= 2) {
      std::string_view rate = parts[1];
      while (!rate.empty() && std::isspace(static_cast<unsigned char>(rate.back()))) {
        rate.remove_suffix(1);
      }
      // Clamped before the cast, since a negative number would wrap to a huge unsigned rate.
      c->ClockRate = static_cast<uint32_t>(std::max(Atoi(rate), 0));
    }
    // Only "2" is recorded; mono stays 0, so "PCMA/8000/1" and "PCMA/8000" give the same record.
    if (parts.size() == 3 && parts[2] == "2") c->Channels = 2;
  }
  c->FmtpLine = std::string(e.fmtp);
  if (c->Name == "PCM") c->Name = "PCML";
  // Without a name, the static RTP payload numbers decide, and set() replaces any rate a nameless
  // rtpmap left.
  if (c->Name.empty()) {
    auto set = [&](const char* name, uint32_t rate, uint8_t ch) {
      c->Name = name;
      c->ClockRate = rate;
      c->Channels = ch;
    };
    if (payload_type == "0") {
      set("PCMU", 8000, 0);
    } else if (payload_type == "8") {
      set("PCMA", 8000, 0);
    } else if (payload_type == "10") {
      set("L16", 44100, 2);
    } else if (payload_type == "11") {
      set("L16", 44100, 0);
    } else if (payload_type == "14") {
      set("MPA", 90000, 0);
    } else if (payload_type == "26") {
      set("JPEG", 90000, 0);
    } else if (payload_type == "96" || payload_type == "97" || payload_type == "98") {
      // The bandwidth in kbit/s identifies 16-bit PCM as rate × 16 × channels / 1000, rounded
      // down: 44100 mono is 705.6, hence 705, and 44100 stereo is 1411. Other values, or none,
      // leave the payload type as the name.
      uint64_t bw = md.bandwidths.empty() ? 0 : md.bandwidths.front().value;
      switch (bw) {
        case 128: set("PCML", 8000, 0); break;
        case 256: set("PCML", 16000, 0); break;
        case 384: set("PCML", 24000, 0); break;
        case 512: set("PCML", 32000, 0); break;
        case 705: set("PCML", 44100, 0); break;
        case 768: set("PCML", 48000, 0); break;
        case 1411: set("PCML", 44100, 2); break;
        case 1536: set("PCML", 48000, 2); break;
        default: c->Name = std::string(payload_type);
      }
    } else {
      c->Name = std::string(payload_type);
    }
  }
  return c;
}

// Accepts only the audio names below, in any letter case, and returns null for others. "pcm" means
// big-endian L16 here, whereas an SDP name of PCM becomes little-endian PCML.
CodecPtr ParseCodecString(std::string_view s) {
  auto parts = Split(s, '/');
  const std::string name = Lower(parts[0]);
  auto c = std::make_shared<Codec>();
  if (name == "aac" || name == "mpeg4-generic") {
    c->Name = "MPEG4-GENERIC";
  } else if (name == "pcm" || name == "s16be" || name == "pcm_s16be") {
    c->Name = "L16";
  } else if (name == "pcml" || name == "s16le" || name == "pcm_s16le") {
    c->Name = "PCML";
  } else if (name == "pcma" || name == "alaw" || name == "pcm_alaw") {
    c->Name = "PCMA";
  } else if (name == "pcmu" || name == "mulaw" || name == "pcm_mulaw") {
    c->Name = "PCMU";
  } else if (name == "flac") {
    c->Name = "FLAC";
  } else if (name == "opus") {
    c->Name = "OPUS";
  } else {
    return nullptr;
  }
  if (parts.size() >= 2) c->ClockRate = static_cast<uint32_t>(std::max(Atoi(parts[1]), 0));
  if (parts.size() >= 3) c->Channels = static_cast<uint8_t>(std::max(Atoi(parts[2]), 0));
  return c;
}

}  // namespace vidaro::core
