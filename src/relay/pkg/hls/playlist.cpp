#include "relay/pkg/hls/playlist.h"

namespace vidaro::hls {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The line that starts at `at`, without its line end.
std::string_view LineAt(std::string_view text, size_t at) {
  std::string_view line = text.substr(at, text.find('\n', at) - at);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Offset of the first line beginning with `prefix` at or after `from`, or npos.
size_t FindLine(std::string_view text, std::string_view prefix, size_t from) {
  for (size_t at = from; at < text.size();) {
    if (text.substr(at).starts_with(prefix)) return at;
    const size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> VariantURI(std::string_view text) {
  constexpr std::string_view kTag = "#EXT-X-STREAM-INF";
  for (size_t at = text.find(kTag); at != std::string_view::npos; at = text.find(kTag, at + 1)) {
    const size_t nl = text.find('\n', at + kTag.size() + 1);
    if (nl == std::string_view::npos) break;
    size_t end = nl + 1;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    if (end > nl + 1) return std::string(text.substr(nl + 1, end - nl - 1));
  }
  return std::nullopt;
}

std::optional<std::string> NextSegment(std::string_view text, std::string_view last) {
  size_t from = 0;
  if (!last.empty()) {
    // The last segment as a whole line: "seg1.ts" must not be found inside "xseg1.ts".
    for (size_t at = text.find(last); at != std::string_view::npos; at = text.find(last, at + 1)) {
      if ((at == 0 || text[at - 1] == '\n') && LineAt(text, at) == last) {
        from = at;
        break;
      }
    }
  }
  const size_t inf = FindLine(text, "#EXTINF", from);
  if (inf == std::string_view::npos) return std::nullopt;
  const size_t nl = text.find('\n', inf);
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = LineAt(text, nl + 1);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

}  // namespace vidaro::hls
