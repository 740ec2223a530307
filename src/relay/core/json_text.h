#ifndef VIDARO_CORE_JSON_TEXT_H_
#define VIDARO_CORE_JSON_TEXT_H_

// JSON text of values that may hold outside bytes.

#include <string>

namespace vidaro::core {

// JSON text of a value that may hold outside bytes (command arguments, source texts): invalid
// UTF-8 becomes U+FFFD instead of an exception.
template <class Json>
std::string JsonText(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vidaro::core

#endif  // VIDARO_CORE_JSON_TEXT_H_
