#ifndef TILTARA_SHELL_ORIGIN_H_
#define TILTARA_SHELL_ORIGIN_H_

// The page's own origin.

#include <string_view>

namespace tiltara::shell {

// The page's own origin: the embedded files are served through this scheme and host. The relay
// compares browser Origin headers against the same text.
inline constexpr std::string_view kPageScheme = "tiltara";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageOrigin = "tiltara://localhost";
inline constexpr std::string_view kPageUrl = "tiltara://localhost/index.html";

}  // namespace tiltara::shell

#endif  // TILTARA_SHELL_ORIGIN_H_
