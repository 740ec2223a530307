// Session descriptions: parsing and writing the fields the relay uses.

#include "relay/core/sdp.h"

#include <charconv>
#include <sstream>

namespace vidaro::core {

namespace {

// Blank-separated tokens; a CR is a blank here, so no token carries one.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\r')) i++;
    size_t j = s.find_first_of(" \r", i);
    if (j == std::string_view::npos) j = s.size();
    // Trailing blanks leave i at the end, and this check keeps them from adding an empty token.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Succeeds only if the number takes up the whole text: "90x" fails, though out is already 90 by
// then, so callers must not rely on out after a failure.
template <class T>
bool ParseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

std::optional<SdpConnection> ParseConnection(std::string_view v) {
  auto f = Fields(v);
  // Tokens after the third are ignored.
  if (f.size() < 3) return std::nullopt;
  return SdpConnection{f[0], f[1], f[2]};
}

std::optional<SdpBandwidth> ParseBandwidth(std::string_view v) {
  auto colon = v.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  SdpBandwidth b{std::string(v.substr(0, colon)), 0};
  if (!ParseNumber(v.substr(colon + 1), b.value)) return std::nullopt;
  return b;
}

SdpAttribute ParseAttribute(std::string_view v) {
  auto colon = v.find(':');
  // Only the first colon splits: "a:b:c" gives key "a" and value "b:c". A flag such as "recvonly"
  // gets an empty value.
  if (colon == std::string_view::npos) return {std::string(v), {}};
  return {std::string(v.substr(0, colon)), std::string(v.substr(colon + 1))};
}

std::optional<MediaDescription> ParseMediaLine(std::string_view v) {
  auto f = Fields(v);
  if (f.size() < 3) return std::nullopt;
  MediaDescription md;
  md.media = f[0];
  std::string_view port = f[1];
  // "5004/2" keeps port 5004; the count after the slash is dropped.
  if (auto slash = port.find('/'); slash != std::string_view::npos) port = port.substr(0, slash);
  if (!ParseNumber(port, md.port)) return std::nullopt;
  std::string_view protos = f[2];
  // The <= lets a trailing slash yield an empty last part, so joining the parts with "/" gives the
  // same text back. "RTP/AVP" steps i through 0 and 4, then stops at 8.
  for (size_t i = 0; i <= protos.size();) {
    size_t j = protos.find('/', i);
    if (j == std::string_view::npos) j = protos.size();
    md.protos.emplace_back(protos.substr(i, j - i));
    i = j + 1;
  }
  md.formats.assign(f.begin() + 3, f.end());
  return md;
}

void WriteConnection(std::ostringstream& o, const SdpConnection& c) {
  o << "c=" << c.net_type << ' ' << c.addr_type << ' ' << c.address << "\r\n";
}

void WriteAttributes(std::ostringstream& o, const std::vector<SdpAttribute>& attrs) {
  for (const auto& a : attrs) {
    o << "a=" << a.key;
    // A flag is written without a colon, so "a=key:" read in comes out as "a=key".
    if (!a.value.empty()) o << ':' << a.value;
    o << "\r\n";
  }
}

}  // namespace

std::optional<std::string> MediaDescription::Attribute(std::string_view key) const {
  // The first of several equal keys wins. A flag that is present returns an empty string, which
  // differs from nullopt.
  for (const auto& a : attributes) {
    if (a.key == key) return a.value;
  }
  return std::nullopt;
}

Result<SessionDescription> ParseSDP(std::string_view text) {
  SessionDescription sd;
  bool have_version = false;
  // Where the following lines belong: null means the session, otherwise the media opened by the
  // last "m=" line.
  MediaDescription* md = nullptr;
  MediaDescription skipped;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline nl is npos, and substr then takes all the rest as the last line.
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // A bare CR inside a line is no line end: such a line could not be written back as read.
    if (line.size() < 2 || line[1] != '=' || line.find('\r') != std::string_view::npos) continue;
    const char type = line[0];
    std::string_view v = line.substr(2);
    switch (type) {
      case 'v': have_version = true; break;
      case 'o': {
        auto f = Fields(v);
        // A shorter origin line is ignored as a whole, while a number that fails to parse does not
        // reject the line.
        if (f.size() >= 6) {
          sd.origin_username = f[0];
          ParseNumber(std::string_view(f[1]), sd.session_id);
          ParseNumber(std::string_view(f[2]), sd.session_version);
          sd.origin = {f[3], f[4], f[5]};
        }
        break;
      }
      case 's':
        if (md == nullptr) sd.session_name = std::string(v);
        break;
      case 'c':
        if (md != nullptr) {
          // A malformed line resets the connection to nullopt, even if an earlier one was good.
          md->connection = ParseConnection(v);
        } else {
          sd.connection = ParseConnection(v);
        }
        break;
      case 'b':
        if (auto b = ParseBandwidth(v)) (md ? md->bandwidths : sd.bandwidths).push_back(*b);
        break;
      case 't': {
        auto f = Fields(v);
        std::pair<uint64_t, uint64_t> t{0, 0};
        // Parsed into a local pair, so a line with one bad number adds no timing.
        if (f.size() == 2 && ParseNumber(std::string_view(f[0]), t.first) &&
            ParseNumber(std::string_view(f[1]), t.second)) {
          sd.timings.push_back(t);
        }
        break;
      }
      case 'a':
        (md ? md->attributes : sd.attributes).push_back(ParseAttribute(v));
        break;
      case 'm':
        if (auto m = ParseMediaLine(v)) {
          sd.medias.push_back(std::move(*m));
          // Taken anew after each push, so md does not point at an element that growth has moved.
          md = &sd.medias.back();
        } else {
          md = &skipped;  // lines of a broken media must not land on the session
        }
        break;
      default: break;
    }
  }
  // Checked after the loop, so the version line may stand anywhere, and its value is not looked
  // at.
  if (!have_version) return Error("sdp: no version line");
  return sd;
}

// The order of the lines is part of the SDP format, so new fields must go in at their proper
// place. Session attributes come before the first "m=" line, since whatever follows one belongs to
// that media.
std::string WriteSDP(const SessionDescription& sd) {
  std::ostringstream o;
  o << "v=0\r\n";
  o << "o=" << sd.origin_username << ' ' << sd.session_id << ' ' << sd.session_version << ' '
    << sd.origin.net_type << ' ' << sd.origin.addr_type << ' ' << sd.origin.address << "\r\n";
  // The session name must not be empty in SDP, so "-" stands in; parsing the text again gives "-"
  // as the name.
  o << "s=" << (sd.session_name.empty() ? "-" : sd.session_name) << "\r\n";
  if (sd.connection) WriteConnection(o, *sd.connection);
  for (const auto& b : sd.bandwidths) o << "b=" << b.type << ':' << b.value << "\r\n";
  // SDP requires a time line; "0 0" describes a session without a fixed start or end.
  if (sd.timings.empty()) o << "t=0 0\r\n";
  for (const auto& t : sd.timings) o << "t=" << t.first << ' ' << t.second << "\r\n";
  WriteAttributes(o, sd.attributes);
  for (const auto& m : sd.medias) {
    o << "m=" << m.media << ' ' << m.port << ' ';
    for (size_t i = 0; i < m.protos.size(); i++) o << (i ? "/" : "") << m.protos[i];
    // Each format brings its own leading blank, so a media without formats ends right after its
    // protocol.
    for (const auto& f : m.formats) o << ' ' << f;
    o << "\r\n";
    if (m.connection) WriteConnection(o, *m.connection);
    for (const auto& b : m.bandwidths) o << "b=" << b.type << ':' << b.value << "\r\n";
    WriteAttributes(o, m.attributes);
  }
  return o.str();
}

}  // namespace vidaro::core
