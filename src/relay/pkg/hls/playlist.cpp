// HLS playlists: the variant to follow and the next segment.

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

// The line at `at` without blanks around it.
std::string_view TrimmedLineAt(std::string_view text, size_t at) {
  std::string_view line = LineAt(text, at);
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  return line;
}

// The address that a tag line at `tag` names: the first line after it that is neither blank nor
// a tag or comment (other tags, such as a segment's date, may stand between), up to its first
// blank. Empty when the playlist ends first.
std::string_view AddressAfter(std::string_view text, size_t tag) {
  for (size_t nl = text.find('\n', tag); nl != std::string_view::npos;
       nl = text.find('\n', nl + 1)) {
    std::string_view line = TrimmedLineAt(text, nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t end = 0;
    while (end < line.size() && !IsBlank(line[end])) ++end;
    return line.substr(0, end);
  }
  return {};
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
  const size_t at = FindLine(text, "#EXT-X-STREAM-INF", 0);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view address = AddressAfter(text, at);
  if (address.empty()) return std::nullopt;
  return std::string(address);
}

std::optional<std::string> NextSegment(std::string_view text, std::string_view last) {
  size_t from = 0;
  if (!last.empty()) {
    // The last segment as a whole line: "seg1.ts" must not be found inside "xseg1.ts".
    for (size_t at = text.find(last); at != std::string_view::npos; at = text.find(last, at + 1)) {
      if ((at == 0 || text[at - 1] == '\n') && TrimmedLineAt(text, at) == last) {
        from = at;
        break;
      }
    }
  }
  const size_t inf = FindLine(text, "#EXTINF", from);
  if (inf == std::string_view::npos) return std::nullopt;
  const std::string_view address = AddressAfter(text, inf);
  if (address.empty()) return std::nullopt;
  return std::string(address);
}

}  // namespace vidaro::hls
