#include "relay/pkg/hls/playlist.h"

#include <gtest/gtest.h>

namespace vidaro::hls {
namespace {

TEST(Hls, FirstVariantOfAMasterPlaylist) {
  EXPECT_EQ(VariantURI("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow/index.m3u8\n"
                       "#EXT-X-STREAM-INF:BANDWIDTH=2\nhigh/index.m3u8\n"),
            "low/index.m3u8");
  EXPECT_EQ(VariantURI("#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=1\r\na.m3u8 trailing\r\n"), "a.m3u8");
  EXPECT_EQ(VariantURI("#EXTM3U\n#EXTINF:2.0,\nseg0.ts\n"), std::nullopt);
  EXPECT_EQ(VariantURI("#EXT-X-STREAM-INF:BANDWIDTH=1"), std::nullopt);
}

TEST(Hls, NextSegmentOfALivePlaylist) {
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
  EXPECT_EQ(NextSegment("#EXTM3U\n#EXTINF:1,\n", ""), std::nullopt);
}

}  // namespace
}  // namespace vidaro::hls
