#include "relay/pkg/rtsp/sdp.h"

#include <cctype>
#include <vector>

#include "relay/core/sdp.h"

namespace vidaro::rtsp {

namespace {

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') i++;
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool KnownMediaType(std::string_view t) {
  return t == "audio" || t == "video" || t == "text" || t == "application" || t == "message";
}

// Whether the value of one line is well formed for its type.
bool ValidValue(char type, std::string_view v) {
  auto f = Fields(v);
  switch (type) {
    case 'v': return v == "0";
    case 'o': return f.size() == 6 && Digits(f[1]) && Digits(f[2]);
    case 'c': return f.size() >= 3;
    case 'b': {
      size_t colon = v.find(':');
      return colon != std::string_view::npos && colon > 0 && Digits(v.substr(colon + 1));
    }
    case 't': return f.size() == 2 && Digits(f[0]) && Digits(f[1]);
    case 'm': {
      if (f.size() < 3 || !KnownMediaType(f[0])) return false;
      std::string_view port = f[1];
      if (size_t slash = port.find('/'); slash != std::string_view::npos) {
        if (!Digits(port.substr(slash + 1))) return false;
        port = port.substr(0, slash);
      }
      return Digits(port);
    }
    default: return true;
  }
}

// Line order of the session part and of a media part; repeatable types may follow themselves.
constexpr std::string_view kSessionOrder = "vosiuepcbtrzka";
constexpr std::string_view kSessionRepeat = "epbtra";
constexpr std::string_view kMediaOrder = "micbka";
constexpr std::string_view kMediaRepeat = "cba";

}  // namespace

std::optional<SdpFault> CheckSDP(std::string_view text) {
  bool in_media = false;
  int last = -1;  // position in the order of the last line's type
  bool have_time = false;
  int line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return SdpFault{"sdp: unexpected end of text", true};
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    line_no++;
    const std::string where = "sdp: line " + std::to_string(line_no) + ": ";
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0]))) {
      return SdpFault{where + "not a type and value"};
    }
    const char type = line[0];
    if (!ValidValue(type, line.substr(2))) return SdpFault{where + "malformed value"};
    if (type == 'm') {
      if (!have_time) return SdpFault{where + "media before time"};
      in_media = true;
      last = 0;
      continue;
    }
    std::string_view order = in_media ? kMediaOrder : kSessionOrder;
    std::string_view repeat = in_media ? kMediaRepeat : kSessionRepeat;
    size_t at = order.find(type);
    if (at == std::string_view::npos) return SdpFault{where + "unexpected type"};
    const int pos = static_cast<int>(at);
    bool ok = pos > last || (pos == last && repeat.find(type) != std::string_view::npos) ||
              (!in_media && type == 't' && last == static_cast<int>(order.find('r')));
    // The session part must begin with v, o and s, in that order.
    if (!in_media && last < 2 && pos != last + 1) ok = false;
    if (!ok) return SdpFault{where + "type out of order"};
    if (type == 't') have_time = true;
    last = pos;
  }
  if (line_no == 0) return SdpFault{"sdp: empty description"};
  if (!have_time) return SdpFault{"sdp: no time line"};
  return std::nullopt;
}

std::string RepairSDP(std::string_view in, bool ended_early) {
  std::string s(in);
  // Session names and connection lines, wherever they are (each with the line feed before it).
  for (const char* prefix : {"\ns=", "\nc="}) {
    for (size_t at; (at = s.find(prefix)) != std::string::npos;) {
      size_t end = s.find('\n', at + 1);
      s.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
  }
  if (size_t m = s.find("\nm="); m != std::string::npos && m > 0) {
    s.replace(0, m, "v=0\no=- 0 0 IN IP4 0.0.0.0\ns=-\nt=0 0");
  }
  // Media types outside the three the relay reads become "application".
  for (size_t at = 0; (at = s.find("\nm=", at)) != std::string::npos; at += 3) {
    size_t start = at + 3;
    size_t end = s.find_first_of(" \r\n", start);
    if (end == std::string::npos) end = s.size();
    std::string_view type = std::string_view(s).substr(start, end - start);
    if (type != "audio" && type != "video" && type != "application") {
      s.replace(start, end - start, "application");
    }
  }
  if (ended_early) s += '\n';
  return s;
}

namespace {

bool ForPayloadType(std::string_view value, std::string_view pt) {
  return value.size() > pt.size() && value.substr(0, pt.size()) == pt && value[pt.size()] == ' ';
}

// The first non-empty fmtp line that any media of the description gives for the payload type.
std::string FindFmtpLine(const core::SessionDescription& sd, uint8_t payload_type) {
  const std::string pt = std::to_string(payload_type);
  for (const auto& md : sd.medias) {
    for (const auto& a : md.attributes) {
      if (a.key != "fmtp" || !ForPayloadType(a.value, pt)) continue;
      std::string line = a.value.substr(pt.size() + 1);
      if (!line.empty()) return line;
    }
  }
  return "";
}

}  // namespace

Result<core::Medias> UnmarshalSDP(std::string_view text) {
  std::string repaired;
  if (auto fault = CheckSDP(text)) {
    repaired = RepairSDP(text, fault->ended_early);
    text = repaired;
  }
  auto sd = core::ParseSDP(text);
  if (!sd) return sd.error();
  const bool force_recvonly = sd->origin_username == "CV-RTSPHandler";
  core::Medias medias;
  for (const auto& md : sd->medias) {
    auto media = core::UnmarshalMedia(md);
    if (force_recvonly) media->Direction = core::kDirectionRecvonly;
    for (auto& codec : media->Codecs) {
      if (codec->Name == "H264" && codec->FmtpLine.empty()) {
        codec->FmtpLine = FindFmtpLine(*sd, codec->PayloadType);
      } else if (codec->Name == "H265" && !codec->FmtpLine.empty() &&
                 (codec->FmtpLine.find("sprop-vps=") == std::string::npos ||
                  codec->FmtpLine.find("sprop-sps=") == std::string::npos ||
                  codec->FmtpLine.find("sprop-pps=") == std::string::npos)) {
        codec->FmtpLine.clear();
      } else if (codec->Name == "OPUS") {
        codec->ClockRate = 48000;
        codec->Channels = 2;
      }
    }
    if (media->Direction.empty()) media->Direction = core::kDirectionRecvonly;
    medias.push_back(std::move(media));
  }
  return medias;
}

}  // namespace vidaro::rtsp
