/*
 * Checks the bit reader and writer, which work from the highest bit of each byte down. The reader
 * does not throw at the end of its input; it sets Ended, which the tests look at after their
 * reads.
 */
#include "relay/pkg/bits/bits.h"

#include <gtest/gtest.h>

namespace vidaro::bits {
namespace {

TEST(BitsReader, ExpGolomb) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    uint32_t ue;
  };
  // With n leading zeros the value is 2^n - 1 plus the n bits after the first 1. For 00111 that is
  // 3 + 3 = 6, and eight zeros followed by a 1 and eight more zeros give 255 + 0.
  const Case cases[] = {
      {"one", {0x80}, 0},          {"010", {0x40}, 1},          {"011", {0x60}, 2},
      {"00111", {0x38}, 6},        {"eight_zeros", {0x00, 0x80, 0x00}, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.in);
    EXPECT_EQ(r.ReadUEGolomb(), c.ue);
    EXPECT_FALSE(r.Ended);
  }
}

TEST(BitsReader, SignedGolomb) {
  const uint8_t in[] = {0x40, 0x60};  // 010 -> 1, then 0 1 1 ... -> 2 -> -1
  Reader r(in);
  EXPECT_EQ(r.ReadSEGolomb(), 1);
  // Skips the rest of the first byte, as the code 010 used 3 of its 8 bits.
  r.ReadBits(5);
  EXPECT_EQ(r.ReadSEGolomb(), -1);
}

TEST(BitsReader, PastTheEndSetsEndedAndStops) {
  Reader empty(std::span<const uint8_t>{});
  empty.ReadUEGolomb();
  EXPECT_TRUE(empty.Ended);

  const uint8_t zeros[8] = {};  // 64 zero bits: the count stops at 32
  Reader r(zeros);
  r.ReadUEGolomb();
  EXPECT_FALSE(r.Ended);

  const uint8_t two[] = {1, 2};
  Reader b(two);
  EXPECT_TRUE(b.ReadBytes(3).empty());
  EXPECT_TRUE(b.Ended);
  EXPECT_EQ(b.Left().size(), 2u);  // a failed read does not move
}

TEST(BitsReader, WholeAndSplitBytes) {
  const uint8_t in[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  Reader r(in);
  EXPECT_EQ(r.ReadBits(4), 0x1u);
  EXPECT_EQ(r.ReadUint16(), 0x2345);
  EXPECT_EQ(r.ReadBytes(2), (std::vector<uint8_t>{0x67, 0x89}));
  EXPECT_EQ(r.ReadBits(4), 0xAu);
  // 4 + 16 + 16 + 4 = 40 bits is exactly the input; taking the last bit does not set Ended.
  EXPECT_FALSE(r.Ended);
}

TEST(BitsWriter, PadsTheLastByte) {
  Writer w;
  w.WriteBits8(0b101, 3);
  w.WriteBits8(0xFF, 8);
  // 101 and eight ones make 10111111 111, and five zero bits fill the second byte.
  EXPECT_EQ(w.Bytes(), (std::vector<uint8_t>{0xBF, 0xE0}));
}

}  // namespace
}  // namespace vidaro::bits
