/*
 * Checks how a stream's format is told from its first bytes, and how a JPEG start is found further
 * inside a probe buffer.
 */
#include "relay/pkg/magic/magic.h"

#include <gtest/gtest.h>

namespace vidaro::magic {
namespace {

TEST(Detect, ByFirstBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::optional<Format> want;
  };
  // Four bytes decide each match. The two bytes FF D8 alone give nothing, and a start code is
  // taken only in its four-byte form.
  const Case kCases[] = {
      {"annexb", {0, 0, 0, 1}, Format::kAnnexB},
      {"wav", {'R', 'I', 'F', 'F'}, Format::kWav},
      {"y4m", {'Y', 'U', 'V', '4'}, Format::kY4m},
      {"flv", {'F', 'L', 'V', 1}, Format::kFlv},
      {"jpeg", {0xFF, 0xD8, 0xFF, 0xE0}, Format::kJpeg},
      {"adts_f1", {0xFF, 0xF1, 0, 0}, Format::kAdts},
      {"adts_f9", {0xFF, 0xF9, 0, 0}, Format::kAdts},
      {"multipart", {'-', '-', 'f', 'r'}, Format::kMultipart},
      {"mpegts", {0x47, 0x40, 0, 0x10}, Format::kMpegTs},
      {"three_byte_start_code", {0, 0, 1, 0x67}, std::nullopt},
      {"noise", {1, 2, 3, 4}, std::nullopt},
      {"too_short", {0xFF, 0xD8}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Detect(c.in), c.want);
  }
}

TEST(FindJpeg, InsideProbe) {
  std::vector<uint8_t> probe(kProbeSize, 0x20);
  EXPECT_EQ(FindJpeg(probe), std::nullopt);
  const uint8_t marker[] = {0xFF, 0xD8, 0xFF, 0xDB};
  std::copy(std::begin(marker), std::end(marker), probe.begin() + 1000);
  EXPECT_EQ(FindJpeg(probe), 1000u);
  // The message shows the first four bytes in hex, here the 0x20 filler, so the marker at offset
  // 1000 does not change it.
  EXPECT_EQ(UnsupportedHeader(probe), "magic: unsupported header: 20202020");
}

}  // namespace
}  // namespace vidaro::magic
