#include "relay/pkg/tcp/url.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <utility>

namespace vidaro::tcp {

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    }
    out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

std::string EscapeUserinfo(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The text after the host name must be empty or ":" and digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  return port[0] == ':' && IsDigits(port.substr(1));
}

Status CheckHost(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    port = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!ValidOptionalPort(port)) {
    return Error("invalid port \"" + std::string(port) + "\" after host");
  }
  for (char c : host) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return Error("invalid character \"" + std::string(1, c) + "\" in host name");
    }
  }
  if (auto ok = Unescape(host); !ok) return ok.error();
  return {};
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    h = h.substr(close + 1);
    return h.size() > 1 && h[0] == ':' ? std::string(h.substr(1)) : "";
  }
  size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string Url::RequestURI() const {
  std::string out = opaque.empty() ? (path.empty() ? "/" : path) : opaque;
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  return out;
}

namespace {

std::string Format(const Url& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.has_user) {
      out += "//";
      if (u.has_user) {
        out += EscapeUserinfo(u.user);
        if (u.has_password) out += redact ? ":***" : ":" + EscapeUserinfo(u.password);
        out += "@";
      }
      out += u.host;
    }
    if (!u.path.empty() && u.path[0] != '/' && !u.host.empty()) out += "/";
    out += u.path;
  }
  if (u.force_query || !u.raw_query.empty()) out += "?" + u.raw_query;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}

}  // namespace

namespace {

// Length of the separator `plain` at `pos`, or of its percent-encoded form when `encoded`; 0
// when neither.
size_t SepAt(std::string_view s, size_t pos, char plain, bool encoded = true) {
  if (pos >= s.size()) return 0;
  if (s[pos] == plain) return 1;
  if (!encoded || s[pos] != '%' || pos + 2 >= s.size()) return 0;
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(plain));
  auto up = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  return up(s[pos + 1]) == hex[0] && up(s[pos + 2]) == hex[1] ? 3 : 0;
}

// Length of "://" (plain, or encoded in any mix when `encoded`) at `pos`, 0 when absent.
size_t SchemeSepAt(std::string_view s, size_t pos, bool encoded = true) {
  size_t a = SepAt(s, pos, ':', encoded);
  if (!a) return 0;
  size_t b = SepAt(s, pos + a, '/', encoded);
  if (!b) return 0;
  size_t c = SepAt(s, pos + a + b, '/', encoded);
  return c ? a + b + c : 0;
}

// In a plain address a percent-encoded separator is data (a password may hold "%2F"); in an
// encoded one (a source inside a query) the encoded forms separate. A nested address ("://"
// again, as behind a proxy prefix) ends the authority too, so its credentials are masked.
bool EndsAuthority(std::string_view s, size_t pos, bool encoded) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  return std::isspace(c) || c == '"' || SepAt(s, pos, '/', encoded) ||
         SepAt(s, pos, '?', encoded) || SepAt(s, pos, '#', encoded) ||
         SchemeSepAt(s, pos, encoded);
}

// Names of options and query parameters that carry a secret ("#password=", "&token=").
bool IsSecretKey(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"password", "passwd", "pass",         "pwd",
                                               "secret",   "token",  "access_token", "credential"};
  for (std::string_view k : kKeys) {
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; i++) {
      same = std::tolower(static_cast<unsigned char>(key[i])) == k[i];
    }
    if (same) return true;
  }
  return false;
}

// A quote at `pos`: plain, escaped inside a JSON text or percent-encoded; its length, 0 when
// none.
size_t QuoteAt(std::string_view s, size_t pos) {
  if (pos < s.size() && s[pos] == '\\' && pos + 1 < s.size() && s[pos + 1] == '"') return 2;
  return SepAt(s, pos, '"');
}

bool SameAt(std::string_view s, size_t pos, std::string_view quote) {
  return s.substr(pos, quote.size()) == quote;
}

// `"credential": "..."` (an ICE server written as JSON) at `pos`: the length up to and with
// the value's opening quote, and the value's length; nothing when it is not there.
std::optional<std::pair<size_t, size_t>> CredentialAt(std::string_view s, size_t pos) {
  const size_t q = QuoteAt(s, pos);
  if (!q) return std::nullopt;
  const std::string_view quote = s.substr(pos, q);
  constexpr std::string_view kKey = "credential";
  size_t at = pos + q;
  if (s.substr(at, kKey.size()) != kKey) return std::nullopt;
  at += kKey.size();
  if (!SameAt(s, at, quote)) return std::nullopt;
  at += q;
  while (at < s.size() && s[at] == ' ') ++at;
  const size_t colon = SepAt(s, at, ':');
  if (!colon) return std::nullopt;
  at += colon;
  while (at < s.size() && s[at] == ' ') ++at;
  if (!SameAt(s, at, quote)) return std::nullopt;
  at += q;
  size_t end = at;
  while (end < s.size() && !SameAt(s, end, quote)) {
    if (q == 1 && s[end] == '\\' && end + 1 < s.size()) ++end;  // an escape inside the value
    ++end;
  }
  return std::pair{at - pos, end - at};
}

// Secrets that are not in an address's user information: options and query parameters named
// as secrets (their value as "***" up to the next separator) and ICE servers' credentials.
std::string MaskSecrets(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (auto c = CredentialAt(s, i)) {
      out.append(s.substr(i, c->first));
      out += "***";
      i += c->first + c->second;
      continue;
    }
    size_t sep = 0;
    char sep_char = 0;
    for (char c : {'#', '?', '&'}) {
      if ((sep = SepAt(s, i, c))) {
        sep_char = c;
        break;
      }
    }
    if (!sep) {
      out += s[i++];
      continue;
    }
    size_t key_end = i + sep;
    while (key_end < s.size() && (std::isalnum(static_cast<unsigned char>(s[key_end])) ||
                                  s[key_end] == '_' || s[key_end] == '-')) {
      ++key_end;
    }
    const size_t eq = SepAt(s, key_end, '=');
    if (!eq || !IsSecretKey(s.substr(i + sep, key_end - i - sep))) {
      out.append(s.substr(i, sep));
      i += sep;
      continue;
    }
    out.append(s.substr(i, key_end + eq - i));
    out += "***";
    // Options run to the next "#"; parameters of a query to the next "&" as well.
    size_t end = key_end + eq;
    while (end < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[end]);
      if (std::isspace(c) || c == '"' || c == '\\' || SepAt(s, end, '#') ||
          (sep_char != '#' && SepAt(s, end, '&'))) {
        break;
      }
      ++end;
    }
    i = end;
  }
  return out;
}

// Every "scheme://user:password@" with the password as "***".
std::string MaskAddresses(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t sep = SchemeSepAt(s, i);
    if (!sep) {
      out += s[i++];
      continue;
    }
    out.append(s.substr(i, sep));
    const bool encoded = sep > 3;
    size_t start = i + sep;
    size_t end = start;
    while (end < s.size() && !EndsAuthority(s, end, encoded)) ++end;
    // The last "@" of the authority ends the user information.
    size_t at = std::string_view::npos, at_len = 0;
    for (size_t p = start; p < end; ++p) {
      if (size_t n = SepAt(s, p, '@', encoded)) at = p, at_len = n;
    }
    if (at == std::string_view::npos) {
      out.append(s.substr(start, end - start));
      i = end;
      continue;
    }
    size_t colon = start;
    size_t colon_len = 0;
    for (; colon < at; ++colon) {
      if ((colon_len = SepAt(s, colon, ':', encoded))) break;
    }
    if (colon < at) {
      out.append(s.substr(start, colon + colon_len - start));
      out += "***";
    } else {
      out.append(s.substr(start, at - start));
    }
    out.append(s.substr(at, at_len));
    out.append(s.substr(at + at_len, end - at - at_len));
    i = end;
  }
  return out;
}

}  // namespace

std::string MaskCredentials(std::string_view s) { return MaskSecrets(MaskAddresses(s)); }

std::string Url::String() const { return Format(*this, false); }
// The options behind "#" may hold addresses of their own (a transport), masked as well.
std::string Url::Redacted() const { return MaskCredentials(Format(*this, true)); }

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error("net/url: invalid control character in URL");
    }
  }
  Url u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (rest.empty()) return u;

  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      for (char s : rest.substr(0, i)) {
        u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      }
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }

  if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    u.opaque = std::string(rest);
    return u;
  }
  if (u.scheme.empty()) {
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      u.has_user = true;
      std::string_view user = info;
      if (size_t colon = info.find(':'); colon != std::string_view::npos) {
        user = info.substr(0, colon);
        auto pass = Unescape(info.substr(colon + 1));
        if (!pass) return pass.error();
        u.has_password = true;
        u.password = std::move(*pass);
      }
      auto decoded = Unescape(user);
      if (!decoded) return decoded.error();
      u.user = std::move(*decoded);
    }
    if (auto ok = CheckHost(authority); !ok) return ok.error();
    u.host = std::string(authority);
  }
  if (auto ok = Unescape(rest); !ok) return ok.error();
  u.path = std::string(rest);
  return u;
}

}  // namespace vidaro::tcp
