// HLS playlists as text: the media playlist a master names first, and the next live segment.
#ifndef VIDARO_PKG_HLS_PLAYLIST_H_
#define VIDARO_PKG_HLS_PLAYLIST_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// HLS playlists as text: which media playlist a master playlist names first, and which
// segment of a live media playlist comes after the one fetched last.
namespace vidaro::hls {

// A playlist larger than this is refused.
inline constexpr size_t kMaxPlaylist = 1024 * 1024;

// The address on the line after the first "#EXT-X-STREAM-INF" line (its first run of
// non-blank characters), or none for a media playlist.
std::optional<std::string> VariantURI(std::string_view playlist);

// The segment address after `last` (a line fetched before; empty for the first fetch): the
// line after the first "#EXTINF" line that follows it. None when the playlist has no newer
// segment.
std::optional<std::string> NextSegment(std::string_view playlist, std::string_view last);

}  // namespace vidaro::hls

#endif  // VIDARO_PKG_HLS_PLAYLIST_H_
