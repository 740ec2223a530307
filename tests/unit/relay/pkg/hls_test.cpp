/*
 * Checks how an address is picked out of HLS playlist text. VariantURI takes one from a master
 * playlist, and NextSegment takes one from a media playlist, given the address used last. The
 * position is kept by the caller, who starts with an empty string and passes each answer back in;
 * no value means there is nothing to fetch.
 */
#include "relay/pkg/hls/playlist.h"

#include <gtest/gtest.h>

namespace vidaro::hls {
namespace {

// The first variant listed wins, even when a later one has more bandwidth. The address ends at the
// first blank or line end, so neither " trailing" nor a carriage return stays in it. A playlist
// without the variant tag, or one that ends right after it, gives no value.
TEST(Hls, FirstVariantOfAMasterPlaylist) {
  EXPECT_EQ(VariantURI("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow/index.m3u8\n"
                       "#EXT-X-STREAM-INF:BANDWIDTH=2\nhigh/index.m3u8\n"),
            "low/index.m3u8");
  EXPECT_EQ(VariantURI("#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=1\r\na.m3u8 trailing\r\n"), "a.m3u8");
  EXPECT_EQ(VariantURI("#EXTM3U\n#EXTINF:2.0,\nseg0.ts\n"), std::nullopt);
  EXPECT_EQ(VariantURI("#EXT-X-STREAM-INF:BANDWIDTH=1"), std::nullopt);
}

TEST(Hls, NextSegmentOfALivePlaylist) {
  // seg1.ts is listed after seg11.ts, so what counts as newer is the place in the list and not the
  // number in the name.
  const std::string live =
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:10\n"
      "#EXTINF:2.0,\nseg10.ts\n#EXTINF:2.0,\nseg11.ts\n#EXTINF:2.0,\nseg1.ts\n";
  struct Case {
    const char* last;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"", "seg10.ts"},         // the first fetch begins at the start
      {"seg10.ts", "seg11.ts"},
      {"seg11.ts", "seg1.ts"},
      {"seg1.ts", std::nullopt},  // the newest: nothing new yet, "seg1.ts" is a whole line
      {"seg9.ts", "seg10.ts"},    // gone from the window: everything listed is newer
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.last);
    EXPECT_EQ(NextSegment(live, c.last), c.want);
  }
  EXPECT_EQ(NextSegment("#EXTM3U\r\n#EXTINF:1,\r\na.ts\r\n", ""), "a.ts");
  // A segment tag whose address has not been written yet counts as no segment.
  EXPECT_EQ(NextSegment("#EXTM3U\n#EXTINF:1,\n", ""), std::nullopt);
}

// Tags and comments may stand between a segment's or a variant's tag and its address.
TEST(Hls, AddressIsTheNextLineThatIsNoTag) {
  // As FFmpeg writes it with -hls_flags program_date_time.
  const std::string dated =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXTINF:1.000000,\n#EXT-X-PROGRAM-DATE-TIME:2026-12-15T23:36:30.013+0000\nidx0.ts\n"
      "#EXTINF:1.000000,\n#EXT-X-PROGRAM-DATE-TIME:2026-12-15T23:36:31.013+0000\nidx1.ts\n";
  struct Case {
    const char* name;
    std::string playlist;
    const char* last;
    std::optional<std::string> want;
  };
  // The first row ends in a lone "#" with no line end, so the search has to stop at the end of the
  // text. The last row shows that blank lines are passed over and that blanks around the address
  // are trimmed.
  const Case kCases[] = {
      {"tag and nothing after it", "#EXTINF\n#", "", std::nullopt},
      {"ffmpeg dated, first", dated, "", "idx0.ts"},
      {"ffmpeg dated, next", dated, "idx0.ts", "idx1.ts"},
      {"ffmpeg dated, newest", dated, "idx1.ts", std::nullopt},
      {"comment and blank line", "#EXTINF:2,\n# note\n\n  seg.ts \r\n", "", "seg.ts"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextSegment(c.playlist, c.last), c.want);
  }
  struct VariantCase {
    const char* name;
    const char* playlist;
    std::optional<std::string> want;
  };
  // The same two situations for VariantURI: a text that ends inside a tag line, and another tag
  // ahead of the address.
  const VariantCase kVariants[] = {
      {"tag and nothing after it", "#EXT-X-STREAM-INF\n#", std::nullopt},
      {"tag between", "#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-MEDIA:TYPE=AUDIO\nlow.m3u8\n",
       "low.m3u8"},
  };
  for (const VariantCase& c : kVariants) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VariantURI(c.playlist), c.want);
  }
}

}  // namespace
}  // namespace vidaro::hls
