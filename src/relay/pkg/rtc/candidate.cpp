// ICE candidate lines read and written, the candidate-init JSON, priorities and foundations.
#include "relay/pkg/rtc/candidate.h"

#include <zlib.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "relay/core/json_parse.h"

namespace vidaro::rtc {
namespace {

// Counted in bytes before the line ending and prefixes are stripped.
constexpr size_t kMaxLine = 1024;
constexpr size_t kMaxExtensions = 16;

// Folds ASCII letters only, so the result does not depend on the locale.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The number must fill the whole text: "5000x", an empty field or a value too large for T fails.
// Unsigned types also refuse a sign.
template <class T>
bool Number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> f;
  size_t i = 0;
  // The bound of 46 is eight fixed fields, sixteen extension pairs and the three known pairs
  // raddr, rport and tcptype. A longer line stops at 47 fields, which leaves a key without a
  // value, so ParseCandidate refuses it instead of silently cutting it short.
  while (i < s.size() && f.size() <= 8 + 2 * kMaxExtensions + 6) {
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    // Trailing spaces give an empty run, which is not a field.
    if (i > start) f.push_back(s.substr(start, i - start));
  }
  return f;
}

// Accepts one or more printable ASCII characters; spaces, control characters and bytes from 0x7f
// up are refused.
bool Token(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return false;
  }
  return !s.empty();
}

}  // namespace

const char* CandidateTypeName(CandidateType t) {
  switch (t) {
    case CandidateType::kHost:
      return "host";
    case CandidateType::kServerReflexive:
      return "srflx";
    case CandidateType::kPeerReflexive:
      return "prflx";
    case CandidateType::kRelay:
      return "relay";
  }
  return "host";
}

// Empty when the address is a name, since only numeric addresses parse.
std::optional<Address> Candidate::Endpoint() const { return Address::Parse(address, port); }

std::string Candidate::Line() const {
  std::string s = "candidate:" + foundation + " " + std::to_string(component) + " " +
                  (protocol == Protocol::kTcp ? "tcp" : "udp") + " " + std::to_string(priority) +
                  " " + address + " " + std::to_string(port) + " typ " + CandidateTypeName(type);
  // raddr and rport are written together or not at all, because ParseCandidate refuses one without
  // the other.
  if (!related_address.empty()) {
    s += " raddr " + related_address + " rport " + std::to_string(related_port);
  }
  if (tcp_type != TcpType::kNone) {
    s += tcp_type == TcpType::kActive    ? " tcptype active"
         : tcp_type == TcpType::kPassive ? " tcptype passive"
                                         : " tcptype so";
  }
  for (const auto& [k, v] : extensions) s += " " + k + " " + v;
  return s;
}

std::optional<Candidate> ParseCandidate(std::string_view line) {
  if (line.size() > kMaxLine) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Both prefixes are optional and stripped in this order, so the full attribute line, the
  // "candidate:" form and the bare value all reach the same fields.
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (line.starts_with("candidate:")) line.remove_prefix(10);
  const auto f = Fields(line);
  // Eight fields are the minimum: foundation, component, protocol, priority, address, port, "typ"
  // and the type. The size test comes first so that the indexing here and below stays in range.
  if (f.size() < 8 || f[6] != "typ" || !Token(f[0]) || f[0].size() > 32) return std::nullopt;
  Candidate c;
  c.foundation = std::string(f[0]);
  if (!Number(f[1], c.component) || c.component == 0 || c.component > 256) return std::nullopt;
  if (EqualsNoCase(f[2], "udp")) {
    c.protocol = Protocol::kUdp;
  } else if (EqualsNoCase(f[2], "tcp")) {
    c.protocol = Protocol::kTcp;
  } else {
    return std::nullopt;
  }
  if (!Number(f[3], c.priority) || c.priority == 0) return std::nullopt;
  // Only the characters and length are checked, so a host name passes here and fails later in
  // Endpoint.
  if (!Token(f[4]) || f[4].size() > 255) return std::nullopt;
  c.address = std::string(f[4]);
  if (!Number(f[5], c.port)) return std::nullopt;
  if (f[7] == "host") {
    c.type = CandidateType::kHost;
  } else if (f[7] == "srflx") {
    c.type = CandidateType::kServerReflexive;
  } else if (f[7] == "prflx") {
    c.type = CandidateType::kPeerReflexive;
  } else if (f[7] == "relay") {
    c.type = CandidateType::kRelay;
  } else {
    return std::nullopt;
  }
  // Presence needs its own flag because 0 is an accepted related port.
  bool rport_seen = false;
  // The rest is read as key and value pairs; a key left without a value refuses the line. A
  // repeated known key overwrites the earlier value.
  for (size_t i = 8; i < f.size(); i += 2) {
    if (i + 1 >= f.size()) return std::nullopt;
    const auto key = f[i], value = f[i + 1];
    if (key == "raddr") {
      if (!Token(value) || value.size() > 255) return std::nullopt;
      c.related_address = std::string(value);
    } else if (key == "rport") {
      if (!Number(value, c.related_port)) return std::nullopt;
      rport_seen = true;
    } else if (key == "tcptype") {
      if (value == "active") {
        c.tcp_type = TcpType::kActive;
      } else if (value == "passive") {
        c.tcp_type = TcpType::kPassive;
      } else if (value == "so") {
        c.tcp_type = TcpType::kSimultaneousOpen;
      } else {
        return std::nullopt;
      }
    } else {
      // Unknown keys are kept in order, duplicates included, so that Line can write them back.
      if (c.extensions.size() == kMaxExtensions || !Token(key) || !Token(value)) {
        return std::nullopt;
      }
      c.extensions.emplace_back(std::string(key), std::string(value));
    }
  }
  // True when exactly one of raddr and rport was given.
  if (c.related_address.empty() != !rport_seen) return std::nullopt;
  // A TCP candidate must name its direction, and a UDP one must not have any.
  if (c.protocol == Protocol::kTcp && c.tcp_type == TcpType::kNone) return std::nullopt;
  if (c.protocol == Protocol::kUdp && c.tcp_type != TcpType::kNone) return std::nullopt;
  return c;
}

uint32_t CandidatePriority(CandidateType type, Protocol protocol, TcpType tcp_type,
                           uint16_t local_preference, uint16_t component) {
  uint32_t local = local_preference;
  uint32_t type_pref = TypePreference(type);
  if (protocol == Protocol::kTcp) {
    // Direction preference in the top bits of the local preference; TCP below UDP.
    const uint32_t direction = tcp_type == TcpType::kActive    ? 6
                               : tcp_type == TcpType::kPassive ? 4
                                                               : 2;
    // The direction takes the top three of the 16 bits and the caller's preference keeps the low
    // 13. Active with 65535 gives 49152 + 8191 = 57343.
    local = (direction << 13) | (local_preference & 0x1fff);
    // A TCP host drops from 126 to 116, below a UDP host but still above UDP peer reflexive at
    // 110. Relay stays at 0, as the unsigned subtraction would wrap.
    if (type_pref >= 10) type_pref -= 10;
  }
  // For a UDP host with local preference 65535 and component 1 this is 126 * 2^24 + 65535 * 2^8 +
  // 255 = 2130706431.
  return (type_pref << 24) | ((local & 0xffff) << 8) | (256u - (component & 0xff));
}

std::string CandidateFoundation(CandidateType type, std::string_view base_ip, Protocol protocol) {
  std::string key = std::string(CandidateTypeName(type)) + std::string(base_ip) +
                    (protocol == Protocol::kTcp ? "tcp" : "udp");
  const uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size()));
  // The checksum in decimal has at most ten digits, within the 32 characters ParseCandidate
  // allows. Equal inputs give the same foundation without any stored table.
  return std::to_string(static_cast<uint32_t>(crc));
}

std::string CandidateInitJson(const CandidateInit& init) {
  nlohmann::ordered_json j;
  j["candidate"] = init.candidate;
  // A missing mid or index is written as null, while a missing username fragment is left out
  // altogether. The ordered JSON type keeps the keys in the order set here.
  j["sdpMid"] = init.sdp_mid ? nlohmann::ordered_json(*init.sdp_mid) : nullptr;
  j["sdpMLineIndex"] =
      init.sdp_mline_index ? nlohmann::ordered_json(*init.sdp_mline_index) : nullptr;
  if (init.username_fragment) j["usernameFragment"] = *init.username_fragment;
  return j.dump();
}

std::optional<CandidateInit> ParseCandidateInit(std::string_view text) {
  // Checked before parsing, so an oversized record costs no JSON work.
  if (text.size() > kMaxCandidateInit) return std::nullopt;
  auto parsed = core::ParseJson(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  CandidateInit init;
  auto c = j.find("candidate");
  // The key is required but its text is not parsed here; an empty string is accepted and marks the
  // end of candidates.
  if (c == j.end() || !c->is_string()) return std::nullopt;
  init.candidate = c->get<std::string>();
  if (auto m = j.find("sdpMid"); m != j.end() && m->is_string())
    init.sdp_mid = m->get<std::string>();
  // A null, negative or fractional index counts as absent, but one above 65535 refuses the whole
  // record. It is read as 64 bits so that the range test comes before the narrowing.
  if (auto m = j.find("sdpMLineIndex"); m != j.end() && m->is_number_unsigned()) {
    const auto v = m->get<uint64_t>();
    if (v > 0xffff) return std::nullopt;
    init.sdp_mline_index = static_cast<uint16_t>(v);
  }
  if (auto u = j.find("usernameFragment"); u != j.end() && u->is_string()) {
    init.username_fragment = u->get<std::string>();
  }
  return init;
}

}  // namespace vidaro::rtc
