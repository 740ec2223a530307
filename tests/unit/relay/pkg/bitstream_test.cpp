#include "relay/pkg/magic/bitstream.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vidaro::magic {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(EncodeToAvcc, Cases) {
  struct Case {
    const char* name;
    Bytes in, want;
  };
  const Case kCases[] = {
      {"aud_dropped", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67, 0x42}, {0, 0, 0, 2, 0x67, 0x42}},
      {"no_start_code", {1, 2, 3, 4, 5}, {}},
      {"three_and_four_byte_codes",
       {0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2},
       {0, 0, 0, 2, 0x67, 1, 0, 0, 0, 2, 0x68, 2}},
      {"leading_garbage", {7, 7, 0, 0, 1, 0x65, 9}, {0, 0, 0, 2, 0x65, 9}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeToAvcc(c.in), c.want);
  }
}

TEST(IndexFrame, SkipsEarlyCodesAndNonStarts) {
  Bytes b = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 1};  // start code at 7 < 10: ignored
  EXPECT_EQ(IndexFrame(b), -1);
  b.insert(b.end(), {0, 0, 0, 1, 0x65, 1});  // IDR: not a frame start
  EXPECT_EQ(IndexFrame(b), -1);
  b.insert(b.end(), {0, 0, 0, 1, 0x21, 1});  // non-IDR slice
  EXPECT_EQ(IndexFrame(b), 19);
  EXPECT_EQ(IndexFrame(Bytes{1, 2, 3}), -1);
}

// A search that resumes where an earlier one over fewer bytes stopped finds what a search
// from the start finds, a start code cut by the earlier end included.
TEST(IndexFrame, ResumedSearchFindsTheSameStart) {
  Bytes b(40, 0x55);
  const Bytes start = {0, 0, 0, 1, 0x41};
  for (size_t at : {size_t{10}, size_t{17}, size_t{30}, size_t{35}}) {
    Bytes with = b;
    std::copy(start.begin(), start.end(), with.begin() + static_cast<ptrdiff_t>(at));
    for (size_t seen = 0; seen <= with.size(); ++seen) {
      SCOPED_TRACE(::testing::Message() << "start at " << at << ", searched " << seen);
      const std::span<const uint8_t> first(with.data(), seen);
      if (IndexFrame(first) >= 0) continue;  // found already: no resumed search
      EXPECT_EQ(IndexFrame(with, ResumeAt(seen)), static_cast<ptrdiff_t>(at));
    }
  }
}

TEST(CodecFromAvcc, H264H265AndRefusal) {
  // SPS 67 42 C0 1E .., PPS 68 CE
  auto h264 = CodecFromAvcc(EncodeToAvcc(Bytes{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA,
                                               0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80}));
  ASSERT_TRUE(h264.ok());
  EXPECT_EQ(h264->name, "H264");
  EXPECT_EQ(h264->format_name, "h264");
  EXPECT_EQ(h264->fmtp, "packetization-mode=1;profile-level-id=42c01e;sprop-parameter-sets=Z0LAHto=,aM48gA==");

  auto h265 = CodecFromAvcc(EncodeToAvcc(Bytes{0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42, 0x01, 0x01}));
  ASSERT_TRUE(h265.ok());
  EXPECT_EQ(h265->format_name, "hevc");
  EXPECT_EQ(h265->fmtp, "profile-id=1;sprop-vps=QAEM;sprop-sps=QgEB");

  auto slice = CodecFromAvcc(EncodeToAvcc(Bytes{0, 0, 0, 1, 0x21, 0x9A, 0x11, 0x22, 0x33}));
  ASSERT_FALSE(slice.ok());
  EXPECT_EQ(slice.error().text(), "bitstream: unsupported header: 00000005219a1122");
}

}  // namespace
}  // namespace vidaro::magic
