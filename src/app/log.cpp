#include "app/log.h"

#include <cstdio>

namespace tiltara::app {

// Placeholder until the line logger lands: standard error.
void Log(std::string_view message, std::source_location where) {
  std::fprintf(stderr, "%s:%u: %.*s\n", where.file_name(), where.line(),
               static_cast<int>(message.size()), message.data());
}

}  // namespace tiltara::app
