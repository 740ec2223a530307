/*
 * Checks the WAV header parser on headers built in memory. Wav assembles the chunks, with Le32
 * writing the little-endian sizes, and ParseHeader must give the format and the data offset, ask
 * for more bytes, or fail with a fixed text.
 */
#include "relay/pkg/wav/wav.h"

#include <gtest/gtest.h>

namespace vidaro::wav {
namespace {

using Bytes = std::vector<uint8_t>;

void Le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes Wav(uint16_t tag, uint32_t rate, uint8_t channels, uint32_t fmt_size = 16, bool list = false) {
  Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  if (list) {
    b.insert(b.end(), {'L', 'I', 'S', 'T'});
    Le32(b, 4);
    b.insert(b.end(), {'a', 'b', 'c', 'd'});
  }
  b.insert(b.end(), {'f', 'm', 't', ' '});
  Le32(b, fmt_size);
  Bytes body = {static_cast<uint8_t>(tag), 0, channels, 0};
  Le32(body, rate);
  // The body has 8 bytes so far: a size of 16 pads it with zeros, while 4 cuts the rate off and
  // leaves only tag and channels.
  body.resize(fmt_size);
  b.insert(b.end(), body.begin(), body.end());
  b.insert(b.end(), {'d', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF});
  return b;
}

TEST(ParseHeader, Formats) {
  struct Case {
    const char* name;
    Bytes in;
    std::string codec;
    uint32_t rate;
    uint8_t channels;
    std::string error;
  };
  const Case kCases[] = {
      {"pcmu_8k_mono", Wav(7, 8000, 1), "PCMU", 8000, 1, ""},
      {"pcma_after_list", Wav(6, 16000, 1, 16, true), "PCMA", 16000, 1, ""},
      {"pcm_stereo", Wav(1, 48000, 2), "PCML", 48000, 2, ""},
      {"float_tag", Wav(3, 8000, 1), "", 0, 0, "waw: unsupported codec"},
      {"short_fmt", Wav(7, 8000, 1, 4), "", 0, 0, "wav: fmt chunk too short"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto h = ParseHeader(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(*h);
    EXPECT_EQ((*h)->codec, c.codec);
    EXPECT_EQ((*h)->clock_rate, c.rate);
    EXPECT_EQ((*h)->channels, c.channels);
    // The built header ends right after the data chunk's size field, so the samples would start at
    // the input's end.
    EXPECT_EQ((*h)->data_offset, c.in.size());
  }
}

TEST(ParseHeader, NeedsMoreAndHugeChunk) {
  Bytes w = Wav(7, 8000, 1);
  // The whole header has 12 + 8 + 16 + 8 = 44 bytes, so 30 ends inside the fmt body, which is no
  // error.
  auto partial = ParseHeader(std::span(w).first(30));
  ASSERT_TRUE(partial.ok());
  EXPECT_FALSE(*partial);

  Bytes huge = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'J', 'U', 'N', 'K'};
  // Added to the 20 bytes before it in 32 bits, this size would wrap to 4, yet it must be refused
  // at once.
  Le32(huge, 0xFFFFFFF0u);
  auto h = ParseHeader(huge);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().text(), "wav: header too large");
}

}  // namespace
}  // namespace vidaro::wav
