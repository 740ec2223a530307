#include "relay/modules/streams/secret.h"

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace vidaro::streams {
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

template <class Json>
void MaskJSON(Json& value) {
  if (value.is_string()) {
    value = MaskCredentials(value.template get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) MaskJSON(item);
  }
}

}  // namespace

std::string MaskCredentials(std::string_view s) {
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

void MaskCredentials(nlohmann::json& value) { MaskJSON(value); }
void MaskCredentials(nlohmann::ordered_json& value) { MaskJSON(value); }

}  // namespace vidaro::streams
