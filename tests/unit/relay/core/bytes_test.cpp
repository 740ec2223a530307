/*
 * Checks the byte helpers: Base64 decoding and encoding, and big-endian integers. Decoding is
 * tried in a strict mode, which rejects malformed text, and in a prefix mode, which returns what
 * could be decoded before the fault. Encoding is checked against fixed strings and then by
 * decoding its output in both modes. The integer tests write with Put and Append and read the same
 * bytes back with Get, so the two directions have to agree on byte order.
 */
#include "relay/core/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vidaro::core {
namespace {

TEST(Base64, Decode) {
  struct Case {
    const char* name;
    std::string in;
    Base64Read read;
    std::optional<std::string> want;  // none: an error
  };
  const auto kStrict = Base64Read::kStrict;
  const auto kPrefix = Base64Read::kPrefix;
  // Prefix mode keeps whole bytes only. In "Z0I*AB" the three characters before the fault carry 18
  // bits, which give the two bytes 0x67 0x42, "gB", and the last 2 bits are dropped.
  const Case cases[] = {
      {"empty", "", kStrict, ""},
      {"whole_quanta", "Zm9vYmFy", kStrict, "foobar"},
      {"one_pad", "Zm9vYmE=", kStrict, "fooba"},
      {"two_pads", "Zm9vYg==", kStrict, "foob"},
      {"high_sextets", "+/+/", kStrict, "\xfb\xff\xbf"},
      {"unpadded", "Zm9vYg", kStrict, std::nullopt},
      {"pad_inside", "Zm=vYmFy", kStrict, std::nullopt},
      {"pad_then_data", "Zm9vYg=A", kStrict, std::nullopt},
      {"three_pads", "Zm9vY===", kStrict, std::nullopt},
      {"url_safe_alphabet", "Zm9v-_8A", kStrict, std::nullopt},
      {"line_break", "Zm9v\nYmE", kStrict, std::nullopt},
      {"not_ascii", "Zm9\xff", kStrict, std::nullopt},
      // Cameras' parameter sets: unpadded, cut short or followed by more text.
      {"prefix_empty", "", kPrefix, ""},
      {"prefix_unpadded", "Zm9vYg", kPrefix, "foob"},
      {"prefix_padded", "Zm9vYg==", kPrefix, "foob"},
      {"prefix_stops_at_fault", "Z0I*AB", kPrefix, "gB"},
      {"prefix_stops_at_comma", "Zm9v,YmFy", kPrefix, "foo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeBase64(c.in, c.read);
    // This must stop the test on a mismatch, because the value is dereferenced below. The message
    // prints whichever side the result holds.
    ASSERT_EQ(got.ok(), c.want.has_value()) << (got.ok() ? *got : got.error().text());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(Base64, ErrorsNameTheFirstBadByte) {
  // Six characters hold no bad byte but are no multiple of four, so the error names the length
  // instead of a position.
  EXPECT_EQ(DecodeBase64("Zm9vYg").error().text(), "illegal base64 data: length");
  EXPECT_EQ(DecodeBase64("Zm=vYmFy").error().text(), "illegal base64 data at input byte 2");
  EXPECT_EQ(DecodeBase64("Zm9vYg=A").error().text(), "illegal base64 data at input byte 7");
  // Padding may replace at most two characters of a quantum, so the first pad, at index 5, is
  // already the fault.
  EXPECT_EQ(DecodeBase64("Zm9vY===").error().text(), "illegal base64 data at input byte 5");
}

TEST(Base64, EncodeRoundTrip) {
  // RFC 4648's vectors, then every byte value at every place of a quantum.
  const char* const want[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  const std::string text = "foobar";
  for (size_t n = 0; n <= text.size(); ++n) {
    EXPECT_EQ(EncodeBase64(std::string_view(text).substr(0, n)), want[n]);
  }
  // These lengths leave 1, 2 and 0 bytes after the last full group of three, so the encoded text
  // ends in two pads, one pad and none.
  for (size_t n = 256; n <= 258; ++n) {
    std::vector<uint8_t> bytes(n);
    // 7 is odd, so the products modulo 256 run through all 256 values before repeating.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    const std::string encoded = EncodeBase64(bytes);
    auto strict = DecodeBase64(encoded);
    ASSERT_TRUE(strict.ok()) << strict.error().text();
    EXPECT_EQ(*strict, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(*DecodeBase64(encoded, Base64Read::kPrefix), *strict);
  }
}

TEST(BigEndian, RoundTripAndByteOrder) {
  uint8_t b[8] = {};
  Put16(b, 0x0102);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 2), (std::vector<uint8_t>{1, 2}));
  Put24(b, 0xAA010203);  // only the low 24 bits
  EXPECT_EQ(std::vector<uint8_t>(b, b + 3), (std::vector<uint8_t>{1, 2, 3}));
  Put32(b, 0xF1020304);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0xF1, 2, 3, 4}));
  Put64(b, 0x8102030405060708);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{0x81, 2, 3, 4, 5, 6, 7, 8}));
  // The four reads share the bytes left by Put64, and each takes its own width from the front. The
  // leading 0x81 has its top bit set, so a signed result would show up here.
  EXPECT_EQ(Get16(b), 0x8102);
  EXPECT_EQ(Get24(b), 0x810203u);
  EXPECT_EQ(Get32(b), 0x81020304u);
  EXPECT_EQ(Get64(b), 0x8102030405060708u);

  std::vector<uint8_t> o;
  Append16(o, 0xFFFE);
  Append24(o, 0xFD8070);
  Append32(o, 0x80000001);
  Append64(o, 0xFEDCBA9876543210);
  ASSERT_EQ(o.size(), 17u);
  // The values lie back to back without alignment: 2, 3, 4 and 8 bytes start at offsets 0, 2, 5
  // and 9, 17 bytes in total.
  EXPECT_EQ(Get16(&o[0]), 0xFFFE);
  EXPECT_EQ(Get24(&o[2]), 0xFD8070u);
  EXPECT_EQ(Get32(&o[5]), 0x80000001u);
  EXPECT_EQ(Get64(&o[9]), 0xFEDCBA9876543210u);

  // A text buffer reads the same: bytes above 0x7F do not sign-extend into the high byte.
  const std::string text = "\xff\x80\x7f\x01";
  EXPECT_EQ(Get16(text.data()), 0xFF80);
  EXPECT_EQ(Get32(text.data()), 0xFF807F01u);
  static constexpr uint8_t kConst[] = {0x12, 0x34};
  // Evaluated at compile time, so the build breaks if Get16 stops being usable in constant
  // expressions.
  static_assert(Get16(kConst) == 0x1234);
}

}  // namespace
}  // namespace vidaro::core
