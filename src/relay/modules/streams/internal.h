// What the streams module's files share: its event logger, printf-style text, type names.
#ifndef VIDARO_MODULES_STREAMS_INTERNAL_H_
#define VIDARO_MODULES_STREAMS_INTERNAL_H_

#include <cstdio>
#include <string>
#include <typeinfo>

#include "relay/modules/app/event_log.h"

namespace vidaro::streams {

// The module's event logger ("streams").
const app::Logger& Events();

// printf-style text for log lines.
template <class... Args>
std::string Sprintf(const char* fmt, Args... args) {
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

// The dynamic type of a value, readable ("vidaro::exec::Process").
std::string TypeName(const void* object, const std::type_info& type);

}  // namespace vidaro::streams

#endif  // VIDARO_MODULES_STREAMS_INTERNAL_H_
