/*
 * Checks the writer that turns JPEG pictures into terminal text. Flat encodes a picture of one
 * colour, the Writer decodes it and sends characters and escape sequences to a Sink, and the tests
 * compare the collected text. The clear-screen sequence goes out when a Writer is constructed, so
 * it comes before the output of Write and is there even when a picture is refused.
 */
#include "relay/pkg/ascii/ascii.h"

#include <gtest/gtest.h>

#include "jpeg_fixture.h"

namespace vidaro::ascii {
namespace {

using Bytes = std::vector<uint8_t>;

class Sink : public core::Writer {
 public:
  core::IoResult Write(core::Bytes b) override {
    out.append(b.begin(), b.end());
    // Counting calls shows that a refused picture caused no further write, not even an empty one.
    ++writes;
    return {b.size(), {}};
  }
  std::string out;
  int writes = 0;
};

Bytes Flat(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  Bytes rgb;
  for (int i = 0; i < w * h; ++i) rgb.insert(rgb.end(), {r, g, b});
  // Full chroma resolution and quality 100 keep the colour close to the one asked for, as the
  // tests expect exact colour codes.
  return testing::Jpeg(rgb, w, h, TJSAMP_444, 100);
}

TEST(Ascii, Palette) {
  EXPECT_EQ(xterm256color(255, 255, 255, 255), 15);
  EXPECT_EQ(xterm256color(0, 0, 0, 255), 0);
  EXPECT_EQ(xterm256color(128, 128, 128, 255), 8);
  // The last argument limits the palette: grey 128 is entry 8 under 255, but has to be one of 0 to
  // 7 under 8.
  EXPECT_EQ(xterm256color(255, 0, 0, 8), 1);
  EXPECT_EQ(xterm256color(128, 128, 128, 8), 7);
}

TEST(Ascii, OneCharacterPerPixel) {
  Sink sink;
  Writer w(sink, "", "", "x");
  EXPECT_EQ(sink.out, "\x1b[2J");
  const Bytes pic = Flat(4, 2, 10, 20, 30);
  core::IoResult r = w.Write(pic);
  ASSERT_TRUE(r.status.ok());
  // The count is that of the JPEG bytes taken in, not of the text sent out.
  EXPECT_EQ(r.n, pic.size());
  EXPECT_EQ(sink.out, "\x1b[2J\x1b[Hxxxx\nxxxx\n\x1b[0m");
}

TEST(Ascii, Colours) {
  struct Case {
    const char* color;
    const char* back;
    const char* want;
  };
  // A number such as 31 is used as it stands, while 8, 256 and rgb derive the code from the pixel:
  // white is 30 + 7 in the 8-colour case. Two equal pixels share one colour sequence. In the last
  // row both colours are set, and just the background sequence is expected.
  const Case kCases[] = {
      {"31", "", "\x1b[2J\x1b[H\x1b[31m@@\n\x1b[0m"},
      {"8", "", "\x1b[2J\x1b[H\x1b[37m@@\n\x1b[0m"},
      {"256", "", "\x1b[2J\x1b[H\x1b[38;5;15m@@\n\x1b[0m"},
      {"rgb", "", "\x1b[2J\x1b[H\x1b[38;2;255;255;255m@@\n\x1b[0m"},
      {"256", "rgb", "\x1b[2J\x1b[H\x1b[48;2;255;255;255m@@\n\x1b[0m"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.color) + "/" + c.back);
    Sink sink;
    Writer w(sink, c.color, c.back, "");
    ASSERT_TRUE(w.Write(Flat(2, 1, 255, 255, 255)).status.ok());
    EXPECT_EQ(sink.out, c.want);
  }
}

TEST(Ascii, LongRampsAreNotCut) {
  Sink sink;
  // White picks the last of 300 characters. An index cut to 8 bits would land among the first 256
  // and print an a.
  std::string ramp(256, 'a');
  ramp += std::string(44, 'b');
  Writer w(sink, "", "", ramp);
  ASSERT_TRUE(w.Write(Flat(1, 1, 255, 255, 255)).status.ok());
  EXPECT_EQ(sink.out.substr(sink.out.size() - 6), "b\n\x1b[0m");

  Sink blocks;
  Writer b(blocks, "", "", "block");
  ASSERT_TRUE(b.Write(Flat(1, 1, 255, 255, 255)).status.ok());
  // This block character takes three bytes in UTF-8, so a ramp has to be indexed by character, not
  // by byte.
  EXPECT_NE(blocks.out.find("█\n"), std::string::npos);
}

TEST(Ascii, BrokenPictureWritesNothing) {
  struct Case {
    const char* name;
    Bytes jpeg;
    const char* error;  // prefix
  };
  // The last picture is a valid JPEG of 4000x2100, so it gets past the decoder's checks and meets
  // the writer's own limit, as the ascii prefix shows.
  const Case kCases[] = {
      {"not a picture", Bytes{1, 2, 3}, "jpeg: "},
      // Refused from its header, before 190 MB of pixels are taken for it.
      {"bomb", testing::Claiming(8000, 8000), "jpeg: 8000x8000 picture in "},
      {"more than a terminal shows", testing::Jpeg(Bytes(size_t{4000} * 2100 * 3, 50), 4000, 2100),
       "ascii: picture too large"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    Writer w(sink, "", "", "");
    core::IoResult r = w.Write(c.jpeg);
    ASSERT_FALSE(r.status.ok());
    EXPECT_TRUE(r.status.error().text().starts_with(c.error)) << r.status.error().text();
    EXPECT_EQ(sink.writes, 1);  // only the clear-screen sequence
  }
}

}  // namespace
}  // namespace vidaro::ascii
