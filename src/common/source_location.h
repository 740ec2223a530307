// std::source_location, or an equivalent from the compiler's builtins where the library lacks it.
#ifndef TILTARA_COMMON_SOURCE_LOCATION_H_
#define TILTARA_COMMON_SOURCE_LOCATION_H_

#include <source_location>

namespace tiltara {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// clang 14 with libstdc++ 12 (the fuzz build) has the header but not the type; the builtins
// give the same call-site values.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

}  // namespace tiltara

#endif  // TILTARA_COMMON_SOURCE_LOCATION_H_
