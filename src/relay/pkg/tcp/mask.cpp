// The one masking of secrets in the relay's texts: addresses' passwords, options and query
// parameters named as secrets, header options, ICE servers' credentials.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "relay/pkg/tcp/url.h"

namespace vidaro::tcp {

namespace {

// The masker's character classes, ASCII and free of the C library's locale (it runs on every
// chunk a transcoder writes).
constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// A set of bytes, for the scans to the next byte that matters (a table look-up a byte, where
// find_first_of searches the set for each byte of the text).
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) has_[static_cast<unsigned char>(c)] = true;
  }
  // The first position at or after `from` whose byte is in the set (`in`) or not, else the end.
  size_t Next(std::string_view s, size_t from, bool in = true) const {
    while (from < s.size() && has_[static_cast<unsigned char>(s[from])] != in) ++from;
    return from;
  }

 private:
  bool has_[256] = {};
};

// Length of the separator `plain` at `pos`, or of its percent-encoded form when `encoded`; 0
// when neither.
size_t SepAt(std::string_view s, size_t pos, char plain, bool encoded = true) {
  if (pos >= s.size()) return 0;
  if (s[pos] == plain) return 1;
  if (!encoded || s[pos] != '%' || pos + 2 >= s.size()) return 0;
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto p = static_cast<unsigned char>(plain);
  return AsciiUpper(s[pos + 1]) == kHex[p >> 4] && AsciiUpper(s[pos + 2]) == kHex[p & 15] ? 3 : 0;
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
// again, as behind a proxy prefix) ends the authority too, so its credentials are masked. A
// control character does not end it: no host holds one, so one before an "@" is in the user
// information ("admin:pw\r@cam", a line end a process wrote inside the password).
bool EndsAuthority(std::string_view s, size_t pos, bool encoded) {
  const char c = s[pos];
  return c == ' ' || c == '"' || SepAt(s, pos, '/', encoded) || SepAt(s, pos, '?', encoded) ||
         SepAt(s, pos, '#', encoded) || SchemeSepAt(s, pos, encoded);
}

// Where the next "://" may start (a plain ":" or a "%" of "%3A"), at or after `from`; the end
// when nowhere.
size_t NextSchemeSep(std::string_view s, size_t from) {
  static constexpr ByteSet kStarts(":%");
  return kStarts.Next(s, from);
}

// Whether the text may hold an address: "://" plain, or a "%" of an encoded one.
bool MayHoldAddress(std::string_view s) {
  return s.find("://") != std::string_view::npos || s.find('%') != std::string_view::npos;
}

// The end of the authority that starts at `start`.
size_t AuthorityEnd(std::string_view s, size_t start, bool encoded) {
  size_t end = start;
  while (end < s.size() && !EndsAuthority(s, end, encoded)) ++end;
  return end;
}

bool EqualsLower(std::string_view key, std::string_view lower) {
  if (key.size() != lower.size()) return false;
  for (size_t i = 0; i < key.size(); i++) {
    if (AsciiLower(key[i]) != lower[i]) return false;
  }
  return true;
}

// Names of options and query parameters that carry a secret ("#password=", "&token=", an API
// key, a signed address's "X-Amz-Signature"): the names themselves, and names that contain
// one of the telling words.
bool IsSecretKey(std::string_view key) {
  // "pw" only as the whole name: inside a longer one ("newpw") it is not telling.
  static constexpr std::string_view kNames[] = {"pass", "pw",  "key",          "auth",
                                                "sig",  "sid", "authorization"};
  // "loginpas" is the password of the common "videostream.cgi?loginuse=...&loginpas=..." cameras;
  // "pwd" ends names such as "userpwd".
  static constexpr std::string_view kWords[] = {
      "password",   "passwd",    "passphrase", "loginpas", "pwd",     "secret",  "token",
      "credential", "signature", "apikey",     "api_key",  "api-key", "session", "jwt"};
  std::string lower(key);
  for (char& c : lower) c = AsciiLower(c);
  for (std::string_view n : kNames) {
    if (lower == n) return true;
  }
  for (std::string_view w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  // "access_key", "x-secret-key" and the like.
  return key.size() > 4 && (EqualsLower(key.substr(key.size() - 4), "_key") ||
                            EqualsLower(key.substr(key.size() - 4), "-key"));
}

bool IsKeyChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == '-';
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

// Where the scanner of MaskSecrets stands: in an address's path ("rtsp://cam/live&token=x"
// names a parameter inside a path segment, which ends at the next delimiter), in its query
// ("?a=1&token=x/y+z", values run to the next parameter), or in other text (options and log
// words, where values run to the next option).
enum class Part { kText, kPath, kQuery };

// Whether the value of a secret named after `sep_char` ends at `pos`. An encoded separator
// (`encoded_sep`: a source inside a query) also ends at the query's own next "&".
bool EndsValue(std::string_view s, size_t pos, char sep_char, bool encoded_sep, Part part,
               bool header) {
  const unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c == '"' || c == '\\' || c == '\r' || c == '\n' || SepAt(s, pos, '#')) return true;
  // An option's value ("#password=my secret", "Authorization: Basic ...") runs to the next
  // option, blanks included.
  if (header || sep_char == '#') return encoded_sep && s[pos] == '&';
  if (IsBlank(s[pos])) return true;
  if (SepAt(s, pos, '&')) return true;
  if (sep_char == '&' && part == Part::kPath) {
    return SepAt(s, pos, '/') || SepAt(s, pos, '?') || SepAt(s, pos, '@') || SepAt(s, pos, ';');
  }
  return false;
}

// Whether MaskSecrets may find anything: an ICE server's "credential", or a "=" (plain or
// "%3D") after a name that is a secret's or "header". The name is taken as the characters of a
// name before the "="; behind an encoded separator ("%26pw=") without its two hex digits too.
// Most texts (a transcoder's progress lines: "frame=  25 fps=25 time=00:00:01.00") have none.
bool MayHoldSecret(std::string_view s) {
  if (s.find("credential") != std::string_view::npos) return true;
  static constexpr ByteSet kEquals("=%");
  for (size_t at = kEquals.Next(s, 0); at < s.size(); at = kEquals.Next(s, at + 1)) {
    if (!SepAt(s, at, '=')) continue;
    size_t from = at;
    while (from > 0 && IsKeyChar(s[from - 1])) --from;
    std::string_view key = s.substr(from, at - from);
    if (IsSecretKey(key) || EqualsLower(key, "header")) return true;
    if (from > 0 && s[from - 1] == '%' && key.size() > 2) {
      key.remove_prefix(2);
      if (IsSecretKey(key) || EqualsLower(key, "header")) return true;
    }
  }
  return false;
}

// Secrets that are not in an address's user information: options and query parameters named
// as secrets (their value as "***" up to the end of the value), the values of "#header="
// options (their main use is credentials: "Cookie:***", "X-Api-Key:***") and ICE servers'
// credentials.
std::string MaskSecrets(std::string_view s) {
  if (!MayHoldSecret(s)) return std::string(s);
  static constexpr ByteSet kBlanks(" \t\n\v\f\r");
  static constexpr ByteSet kStops(" \t\n\v\f\r\"\\%:#?&");
  std::string out;
  out.reserve(s.size());
  Part part = Part::kText;
  size_t i = 0;
  while (i < s.size()) {
    if (auto c = CredentialAt(s, i)) {
      out.append(s.substr(i, c->first));
      out += "***";
      i += c->first + c->second;
      continue;
    }
    if (size_t scheme = SchemeSepAt(s, i)) {
      part = Part::kPath;
      out.append(s.substr(i, scheme));
      i += scheme;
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
    // A word of its own ("pw=x" in a log line) names a parameter as well.
    const bool word =
        !sep && (i == 0 || IsBlank(s[i - 1])) && IsKeyChar(s[i]);
    if (!sep && !word) {
      // Nothing starts here, nor up to the next character that may start something: a quote,
      // a separator, a blank (the word after it), or the end of a run of blanks.
      const char c = s[i];
      if (IsBlank(c) || c == '"') part = Part::kText;
      const size_t end = IsBlank(c) ? kBlanks.Next(s, i + 1, false) : kStops.Next(s, i + 1);
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (word) sep_char = ' ';
    const Part before = part;
    if (sep_char == '?') part = Part::kQuery;
    if (sep_char == '#') part = Part::kText;
    size_t key_end = i + sep;
    while (key_end < s.size() && IsKeyChar(s[key_end])) ++key_end;
    const std::string_view key = s.substr(i + sep, key_end - i - sep);
    const size_t eq = SepAt(s, key_end, '=');
    const bool header = sep_char == '#' && EqualsLower(key, "header");
    if (!eq || (!header && !IsSecretKey(key))) {
      // A word's key holds no separator: it is passed over whole.
      const size_t skip = word ? key_end - i : sep;
      out.append(s.substr(i, skip));
      i += skip;
      continue;
    }
    const size_t value = key_end + eq;
    size_t end = value;
    while (end < s.size() && !EndsValue(s, end, sep_char, sep > 1, before, header)) ++end;
    out.append(s.substr(i, value - i));
    if (header) {
      // The header's name stays readable; what follows its ":" is the secret.
      size_t colon = value, colon_len = 0;
      while (colon < end && !(colon_len = SepAt(s, colon, ':'))) ++colon;
      if (colon < end) out.append(s.substr(value, colon + colon_len - value));
    }
    out += "***";
    i = end;
  }
  return out;
}

// Every "scheme://user:password@" with the password as "***". In a text cut short (`cut`) the
// authority that reaches the end may be missing its "@" or only part of its password may have
// come (a password may hold "@"): from its first ":" on, or whole without one, it is masked.
std::string MaskAddresses(std::string_view s, bool cut) {
  if (!MayHoldAddress(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t sep = SchemeSepAt(s, i);
    if (!sep) {
      const size_t next = NextSchemeSep(s, i + 1);
      out.append(s.substr(i, next - i));
      i = next;
      continue;
    }
    out.append(s.substr(i, sep));
    const bool encoded = sep > 3;
    size_t start = i + sep;
    size_t end = AuthorityEnd(s, start, encoded);
    if (cut && end == s.size() && end > start) {
      size_t colon = start, colon_len = 0;
      while (colon < end && !(colon_len = SepAt(s, colon, ':', encoded))) ++colon;
      if (colon < end) out.append(s.substr(start, colon + colon_len - start));
      out += "***";
      break;
    }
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

std::string MaskCredentials(std::string_view s) { return MaskSecrets(MaskAddresses(s, false)); }
std::string MaskCutCredentials(std::string_view s) { return MaskSecrets(MaskAddresses(s, true)); }

bool EndsInAuthority(std::string_view s) {
  if (!MayHoldAddress(s)) return false;
  for (size_t i = 0; i < s.size();) {
    const size_t sep = SchemeSepAt(s, i);
    if (!sep) {
      i = NextSchemeSep(s, i + 1);
      continue;
    }
    i = AuthorityEnd(s, i + sep, sep > 3);
    if (i == s.size()) return true;
  }
  return false;
}

}  // namespace vidaro::tcp
