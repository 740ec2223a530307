#ifndef VIDARO_CORE_JSON_PARSE_H_
#define VIDARO_CORE_JSON_PARSE_H_

// Parsing JSON that comes from outside (WebSocket messages, HTTP bodies, vendor signalling,
// the page). The JSON library recurses when it copies, compares or writes a value, so a value
// nested a million deep (2 MB of brackets) runs a thread out of stack. Such text is refused
// before the library sees it; real messages nest a few levels.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vidaro::core {

inline constexpr size_t kMaxJsonDepth = 64;

// The error for text nested deeper than kMaxJsonDepth.
inline std::string JsonTooDeepText() {
  return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

// True when arrays and objects in `text` nest deeper than `limit`. One pass over the bytes,
// without recursion or allocation; brackets inside strings do not count. The parser reads
// strings as this does, so on text that is not JSON it stops at an error no deeper than the
// depth counted up to there.
inline bool JsonTooDeep(std::string_view text, size_t limit = kMaxJsonDepth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte, a quote or a backslash included
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

// JSON text from outside as a value: JsonTooDeepText() when it nests deeper than
// kMaxJsonDepth, "invalid JSON" when it is not JSON.
inline tiltara::Result<nlohmann::json> ParseJson(std::string_view text) {
  if (JsonTooDeep(text)) return tiltara::Error(JsonTooDeepText());
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return tiltara::Error("invalid JSON");
  return j;
}

}  // namespace vidaro::core

#endif  // VIDARO_CORE_JSON_PARSE_H_
