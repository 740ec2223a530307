// Checking and repairing camera session descriptions, and reading their medias.
#include "relay/pkg/rtsp/sdp.h"

#include <cctype>
#include <optional>
#include <unordered_map>
#include <vector>

#include "relay/core/sdp.h"

namespace vidaro::rtsp {

namespace {

// Runs of spaces count as one separator and never yield an empty field, so "0  0" gives two
// fields. The views point into `s` and live only as long as its text does.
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

// An empty string is not a number here, which is what makes a missing port count or bandwidth
// value fail. The length is not limited, since the digits are only checked and not converted.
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
      // "AS:500" passes; ":500" has no modifier and "AS:" has no number, so both fail.
      return colon != std::string_view::npos && colon > 0 && Digits(v.substr(colon + 1));
    }
    case 't': return f.size() == 2 && Digits(f[0]) && Digits(f[1]);
    case 'm': {
      if (f.size() < 3 || !KnownMediaType(f[0])) return false;
      std::string_view port = f[1];
      // A port may carry a count: for "5004/2" the "2" is checked first, then the port is cut to
      // "5004".
      if (size_t slash = port.find('/'); slash != std::string_view::npos) {
        if (!Digits(port.substr(slash + 1))) return false;
        port = port.substr(0, slash);
      }
      return Digits(port);
    }
    // Other letters pass with any value; whether a letter may appear at all is decided by the
    // order strings in CheckSDP.
    default: return true;
  }
}

// Line order of the session part and of a media part; repeatable types may follow themselves.
constexpr std::string_view kSessionOrder = "vosiuepcbtrzka";
constexpr std::string_view kSessionRepeat = "epbtra";
// "m" stands first so that its position, 0, is where CheckSDP restarts the order for each media.
constexpr std::string_view kMediaOrder = "micbka";
constexpr std::string_view kMediaRepeat = "cba";

}  // namespace

// Walks the lines once and returns the first fault found. Each type is turned into its position in
// the order string of the current part, and that position must rise from line to line, or stay
// equal for a repeatable type.
std::optional<SdpFault> CheckSDP(std::string_view text) {
  bool in_media = false;
  int last = -1;  // position in the order of the last line's type
  bool have_time = false;
  int line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Tested before the unfinished line is examined, so this fault is reached only when every
    // complete line before it has passed.
    if (nl == std::string_view::npos) return SdpFault{"sdp: unexpected end of text", true};
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Empty lines are skipped and not counted, so the number in a message counts non-empty lines
    // only.
    if (line.empty()) continue;
    line_no++;
    const std::string where = "sdp: line " + std::to_string(line_no) + ": ";
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0]))) {
      return SdpFault{where + "not a type and value"};
    }
    const char type = line[0];
    if (!ValidValue(type, line.substr(2))) return SdpFault{where + "malformed value"};
    if (type == 'm') {
      // "t" has no place in kMediaOrder, so a time line can only come from the session part,
      // before the first media.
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
    // The last case lets a new time block follow a repeat line: in "t r t r" the second "t" has
    // position 9 after "r" at 10, which the rising order alone would refuse.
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

// Cuts the text into views of `in`, drops or replaces lines, and joins the rest into a new string,
// so the result does not depend on `in` afterwards.
std::string RepairSDP(std::string_view in, bool ended_early) {
  // One pass over the lines (cut at line feeds). Every line but the first that is a session
  // name or a connection line goes, with the line feed before it.
  std::vector<std::string_view> lines;
  // A text that ends in a line feed yields a last empty piece, "a\nb\n" giving "a", "b" and "", so
  // the join below restores that line feed.
  for (size_t i = 0;;) {
    const size_t nl = in.find('\n', i);
    std::string_view line = in.substr(i, nl == std::string_view::npos ? nl : nl - i);
    if (lines.empty() || !(line.starts_with("s=") || line.starts_with("c="))) {
      lines.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  // Everything before the first media line becomes a fixed session header (unless the text
  // is only an empty line before it).
  size_t first_media = lines.size();
  // The search starts at the second line; `first_media` left at lines.size() means that no media
  // line was found.
  for (size_t i = 1; i < lines.size(); i++) {
    if (lines[i].starts_with("m=")) {
      first_media = i;
      break;
    }
  }
  const bool header = first_media < lines.size() && !(first_media == 1 && lines[0].empty());
  std::string s;
  s.reserve(in.size() + 64);
  size_t from = 0;
  if (header) {
    // No line feed at the end: `from` is at least 1 here, so the loop below puts one before the
    // first media line.
    s = "v=0\no=- 0 0 IN IP4 0.0.0.0\ns=-\nt=0 0";
    from = first_media;
  }
  for (size_t i = from; i < lines.size(); i++) {
    if (i > 0) s += '\n';
    std::string_view line = lines[i];
    // Media types outside the three the relay reads become "application".
    if (i > 0 && line.starts_with("m=")) {
      // Stopping at a carriage return too keeps the line ending of a line with nothing after its
      // type. "m=metadata 0 RTP/AVP 107" becomes "m=application 0 RTP/AVP 107".
      size_t end = line.find_first_of(" \r", 2);
      if (end == std::string_view::npos) end = line.size();
      std::string_view type = line.substr(2, end - 2);
      // "text" and "message" pass CheckSDP, so they are renamed only when something else in the
      // description made a repair necessary.
      if (type != "audio" && type != "video" && type != "application") {
        s += "m=application";
        s += line.substr(end);
        continue;
      }
    }
    s += line;
  }
  if (ended_early) s += '\n';
  return s;
}

namespace {

// The first non-empty fmtp line that any media of the description gives, by payload type:
// read once for the whole description.
std::unordered_map<std::string_view, std::string_view> FmtpLines(const core::SessionDescription& sd) {
  // Keys and values are views into the attributes of `sd`, which must stay alive and unchanged
  // while the map is used.
  std::unordered_map<std::string_view, std::string_view> out;
  for (const auto& md : sd.medias) {
    for (const auto& a : md.attributes) {
      if (a.key != "fmtp") continue;
      std::string_view v = a.value;
      const size_t sp = v.find(' ');
      // "96 a=1" is split at 2; a value without a payload type, without a space or with nothing
      // after the space is passed over, so it cannot take the place of a later usable line.
      if (sp == 0 || sp == std::string_view::npos || sp + 1 == v.size()) continue;
      out.emplace(v.substr(0, sp), v.substr(sp + 1));  // the first one stays
    }
  }
  return out;
}

}  // namespace

// Repairs the text only when CheckSDP finds a fault, and does not check the repaired text again;
// what is still wrong with it is left to core::ParseSDP, whose error is returned. The bounds are
// tested before any media is built.
Result<core::Medias> UnmarshalSDP(std::string_view text) {
  std::string repaired;
  if (auto fault = CheckSDP(text)) {
    repaired = RepairSDP(text, fault->ended_early);
    // `text` now views `repaired`, which is declared outside this block so that it outlives the
    // parse.
    text = repaired;
  }
  auto sd = core::ParseSDP(text);
  if (!sd) return sd.error();
  if (sd->medias.size() > kMaxSdpMedias) {
    return Error("sdp: " + std::to_string(sd->medias.size()) + " medias, at most " +
                 std::to_string(kMaxSdpMedias));
  }
  for (size_t i = 0; i < sd->medias.size(); i++) {
    const auto& md = sd->medias[i];
    const std::string which = "sdp: media " + std::to_string(i + 1) + " has ";
    if (md.formats.size() > kMaxSdpFormats) {
      return Error(which + std::to_string(md.formats.size()) + " formats, at most " +
                   std::to_string(kMaxSdpFormats));
    }
    if (md.attributes.size() > kMaxSdpAttributes) {
      return Error(which + std::to_string(md.attributes.size()) + " attributes, at most " +
                   std::to_string(kMaxSdpAttributes));
    }
  }
  // With exactly this origin user name, every media becomes receive-only, whatever direction it
  // states itself.
  const bool force_recvonly = sd->origin_username == "CV-RTSPHandler";
  std::optional<std::unordered_map<std::string_view, std::string_view>> fmtp_lines;
  core::Medias medias;
  for (const auto& md : sd->medias) {
    auto media = core::UnmarshalMedia(md);
    if (force_recvonly) media->Direction = core::kDirectionRecvonly;
    for (auto& codec : media->Codecs) {
      if (codec->Name == "H264" && codec->FmtpLine.empty()) {
        // Built at the first H264 codec that lacks its own line and then reused, so the attributes
        // are not scanned again for each codec. The line may come from another media that uses the
        // same payload type.
        if (!fmtp_lines) fmtp_lines = FmtpLines(*sd);
        auto it = fmtp_lines->find(std::to_string(codec->PayloadType));
        if (it != fmtp_lines->end()) codec->FmtpLine = std::string(it->second);
      } else if (codec->Name == "H265" && !codec->FmtpLine.empty() &&
                 (codec->FmtpLine.find("sprop-vps=") == std::string::npos ||
                  codec->FmtpLine.find("sprop-sps=") == std::string::npos ||
                  codec->FmtpLine.find("sprop-pps=") == std::string::npos)) {
        // The parameter sets count only as a complete group: a line missing any of VPS, SPS or PPS
        // is dropped whole, its other parameters included.
        codec->FmtpLine.clear();
      } else if (codec->Name == "OPUS") {
        // RTP signals Opus as 48000 Hz with two channels whatever the real audio is, so values
        // announced otherwise are overwritten.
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
