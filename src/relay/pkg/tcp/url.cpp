// Address parsing and formatting (the masking of their secrets is mask.cpp's).
#include "relay/pkg/tcp/url.h"

#include <cctype>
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

std::string Url::DecodedPath() const {
  auto decoded = Unescape(path);
  return decoded ? *decoded : path;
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
