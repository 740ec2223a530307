/*
 * Checks the conversions between the two ways of framing H.264 and H.265 units: Annex B, where
 * start codes separate them, and AVCC, where a 4-byte big-endian length precedes each. The tables
 * give whole buffers in and out, so dropped units and cut lengths are visible byte by byte.
 * DecodeAVCC and FixAnnexBInAVCC change the buffer they are given, which is why the tests check it
 * after the call.
 */
#include "relay/pkg/h264/annexb/annexb.h"

#include <gtest/gtest.h>

namespace vidaro::annexb {
namespace {

using V = std::vector<uint8_t>;

TEST(AnnexB, EncodeToAVCC) {
  struct Case {
    const char* name;
    V in, want;
  };
  // Start codes of 3 and 4 bytes are both accepted. An access unit delimiter is type 9 in H.264;
  // in H.265 the type sits one bit higher, so 0x46 >> 1 = 35.
  const Case cases[] = {
      {"aud_dropped", {0, 0, 0, 1, 9, 0xF0, 0, 0, 1, 0x67, 0x42}, {0, 0, 0, 2, 0x67, 0x42}},
      {"no_start_code", {1, 2, 3, 4, 5}, {}},
      {"leading_bytes_dropped", {7, 7, 0, 0, 1, 0x65, 1}, {0, 0, 0, 2, 0x65, 1}},
      {"h265_aud_dropped", {0, 0, 1, 0x46, 1, 0, 0, 1, 0x40, 1}, {0, 0, 0, 2, 0x40, 1}},
      {"empty_units", {0, 0, 1, 0, 0, 1, 0, 0, 1}, {}},
      {"three_and_four", {0, 0, 1, 0x41, 0, 0, 0, 1, 0x41, 2},
       {0, 0, 0, 1, 0x41, 0, 0, 0, 2, 0x41, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeToAVCC(c.in), c.want);
  }
}

TEST(AnnexB, DecodeAVCCStopsAtALengthPastTheEnd) {
  // A length of 1 and a 4-byte start code are the same bytes, so the first unit looks unchanged.
  // The second claims 9 bytes with one left, and its length stays as it is.
  V b = {0, 0, 0, 1, 0x41, 0, 0, 0, 9, 0x41};
  EXPECT_EQ(DecodeAVCCCopy(b), (V{0, 0, 0, 1, 0x41, 0, 0, 0, 9, 0x41}));
  DecodeAVCC(b);
  EXPECT_EQ(b[3], 1);
}

TEST(AnnexB, IndexFrame) {
  V head(10, 0xAA);
  head[0] = head[1] = head[2] = 0;
  head[3] = 1;  // a start code inside the first 10 bytes is not looked at
  auto with = [&](std::initializer_list<uint8_t> tail) {
    V b = head;
    b.insert(b.end(), tail);
    return b;
  };
  EXPECT_EQ(IndexFrame(V{0, 0, 0, 1, 0x67}), -1);
  // The result is the offset of a start code. The IDR slice at 10 and the PPS at 15 are passed
  // over, and the slice 0x41 behind the start code at 20 is the match.
  EXPECT_EQ(IndexFrame(with({0, 0, 0, 1, 0x65, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x41})), 20);
  EXPECT_EQ(IndexFrame(with({0, 0, 0, 1, 0x67})), 10);
  EXPECT_EQ(IndexFrame(with({0, 0, 0, 1, 0x40, 1})), 10);  // H.265 VPS
  // A start code with no unit byte after it does not count.
  EXPECT_EQ(IndexFrame(with({0, 0, 0, 1})), -1);
}

TEST(AnnexB, FixAnnexBInAVCC) {
  struct Case {
    const char* name;
    V in, want;
  };
  V long_sps = {0, 0, 0, 200, 0x67};
  long_sps.resize(204, 0x2A);
  // The last unit is one byte long, so its length reads like a start code. Lengths must be
  // followed first, or this whole unit would be taken for a glued one.
  long_sps.insert(long_sps.end(), {0, 0, 0, 2, 0x68, 1, 0, 0, 0, 1, 0x65});
  // In the first row the length 16 covers 3 + 4 + 2 + 4 + 3 bytes, with two start codes inside.
  // Each becomes the length of the unit behind it, in the same 4 bytes, so the buffer keeps its
  // size. It shrinks when a doubled start code is dropped.
  const Case cases[] = {
      {"glued_units_split",
       {0, 0, 0, 16, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5},
       {0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x68, 3, 0, 0, 0, 3, 0x65, 4, 5}},
      // Whole units, a long SPS among them, stay as they are.
      {"whole_units_kept", long_sps, long_sps},
      {"doubled_start_code_gives_no_empty_unit",
       {0, 0, 0, 11, 0x67, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x68},
       {0, 0, 0, 2, 0x67, 1, 0, 0, 0, 1, 0x68}},
      {"later_whole_units_kept",
       {0, 0, 0, 7, 0x67, 1, 0, 0, 0, 1, 0x68, 0, 0, 0, 2, 0x65, 9},
       {0, 0, 0, 2, 0x67, 1, 0, 0, 0, 1, 0x68, 0, 0, 0, 2, 0x65, 9}},
      {"length_past_the_end_covers_the_rest",
       {0, 0, 0, 99, 0x67, 1, 0, 0, 0, 1, 0x68},
       {0, 0, 0, 2, 0x67, 1, 0, 0, 0, 1, 0x68}},
      {"tiny", {0, 0, 1}, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V b = c.in;
    FixAnnexBInAVCC(b);
    EXPECT_EQ(b, c.want);
  }
}

}  // namespace
}  // namespace vidaro::annexb
