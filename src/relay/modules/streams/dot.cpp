// The streams graph in DOT: nodes and edges of a connection, byte counts, quoted labels.
#include "relay/modules/streams/dot.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace vidaro::streams {
namespace {

using nlohmann::json;

// A missing key or a value of another type gives an empty text, so a malformed record never raises
// the JSON library's type error.
std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Signed and unsigned integers both pass; a fraction, a text or a missing key gives 0.
int64_t Number(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The format_name line is present even when its value is empty; the other keys get a line only
// when they have one.
std::string Label(const json& conn) {
  std::string label = "format_name=" + Text(conn, "format_name");
  for (const char* key : {"protocol", "source", "url", "user_agent"}) {
    std::string value = Text(conn, key);
    if (!value.empty()) label += std::string("\n") + key + "=" + value;
  }
  for (char& c : label) {
    if (c == '"') c = '\'';
  }
  return label;
}

// Values that are not strings are written as JSON, so an integer sample_rate of 48000 becomes
// "sample_rate=48000".
std::string CodecText(const json& codec) {
  std::string text;
  if (!codec.is_object()) return text;
  for (const char* key : {"codec_name", "sample_rate", "channels", "profile", "level"}) {
    auto it = codec.find(key);
    if (it == codec.end()) continue;
    text += std::string(key) + "=" + (it->is_string() ? it->get<std::string>() : it->dump()) + "\n";
  }
  if (!text.empty()) text.pop_back();
  return text;
}

// Returns a reference into `conn`, which must outlive it; the fallback is static so that its
// reference stays valid too.
const json& Nodes(const json& conn, const char* key) {
  static const json kNone = json::array();
  auto it = conn.find(key);
  return it != conn.end() && it->is_array() ? *it : kNone;
}

}  // namespace

// Units are decimal: 2000000 is divided to 2000, then to 2 with unit 1, which gives "2.00 MB".
std::string FormatBytes(int64_t n) {
  if (n < 1000) return std::to_string(n) + " B";
  static constexpr char kUnits[] = "KMGTP";
  double value = static_cast<double>(n) / 1000;
  int unit = 0;
  // The bound keeps the index on the last unit, P; larger values just show a larger number.
  while (value >= 1000 && unit < 4) {
    value /= 1000;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %cB", value, kUnits[unit]);
  return buf;
}

std::string HostText(std::string_view protocol, std::string_view remote_addr) {
  if (protocol == "pipe") return "127.0.0.1";
  if (remote_addr.empty()) return "unknown";
  std::string_view host = remote_addr;
  if (size_t i = host.find("forwarded"); i != std::string_view::npos && i > 0) {
    host = host.substr(i + 9);
    if (!host.empty()) host.remove_prefix(1);
  }
  // Brackets go before the cut at a colon below, which would split an IPv6 address: "[::1]:8554"
  // gives "::1".
  if (host.starts_with('[')) {
    host.remove_prefix(1);
    return std::string(host.substr(0, host.find(']')));
  }
  if (size_t i = host.find_first_of(" ,:"); i != std::string_view::npos && i > 0) {
    host = host.substr(0, i);
  }
  return std::string(host);
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as negative and get escaped as
  // control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Connections that share a host repeat its node line, which DOT merges into one node.
void AppendDOT(std::string& out, const json& conn, std::string_view group) {
  if (!conn.is_object()) return;
  // The host is quoted: addresses such as 127.0.0.1 or ::1 are not valid bare DOT names.
  std::string host = Quote(HostText(Text(conn, "protocol"), Text(conn, "remote_addr")));
  std::string id = std::to_string(Number(conn, "id"));
  std::string g(group);
  // Group names are quoted too: "node" is a DOT keyword.
  out += host + " [group=\"host\"];\n";
  out += id + " [group=" + Quote(g) + ", label=" + Quote(Text(conn, "format_name")) +
         ", title=" + Quote(Label(conn)) + "];\n";
  // Edges follow the media: from the host into a producer, and out to the host for any other
  // group.
  if (group == "producer") {
    out +=
        host + " -> " + id + " [label=" + Quote(FormatBytes(Number(conn, "bytes_recv"))) + "];\n";
  } else {
    out +=
        id + " -> " + host + " [label=" + Quote(FormatBytes(Number(conn, "bytes_send"))) + "];\n";
  }
  for (const json& r : Nodes(conn, "receivers")) {
    // value() below throws on anything but an object.
    if (!r.is_object()) continue;
    std::string rid = std::to_string(Number(r, "id"));
    out += id + " -> " + rid + " [label=" + Quote(FormatBytes(Number(r, "bytes"))) + "];\n";
    // The key may be present with another type, such as null, so the result is checked again
    // before use.
    const json codec = r.value("codec", json::object());
    std::string name = codec.is_object() ? Text(codec, "codec_name") : std::string();
    out += rid + " [group=\"node\", label=" + Quote(name.empty() ? "unknown" : name) +
           ", title=" + Quote(CodecText(codec)) + "];\n";
  }
  for (const json& s : Nodes(conn, "senders")) {
    if (!s.is_object()) continue;
    // The edge comes from the node numbered by the sender's parent, which gets no node line here.
    out += std::to_string(Number(s, "parent")) + " -> " + id +
           " [label=" + Quote(FormatBytes(Number(s, "bytes"))) + "];\n";
  }
}

}  // namespace vidaro::streams
