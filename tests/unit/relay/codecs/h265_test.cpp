/*
 * Checks the H.265 counterparts of the parameter set, SPS and keyframe helpers, with a VPS beside
 * the SPS and PPS. The unit joining and Base64 helpers come from the H.264 code, as both formats
 * share the 4-byte length framing. Sets go into a format line and a configuration record and must
 * come back the same. MainSPS writes an SPS bit by bit for the size checks.
 */
#include "relay/pkg/h265/h265.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "relay/pkg/bits/bits.h"
#include "relay/pkg/h264/h264.h"
#include "relay/pkg/h264/text.h"
#include "relay/pkg/h265/sps.h"
#include "test_units.h"

namespace vidaro::h265 {
namespace {

using V = std::vector<uint8_t>;
using codecs_test::kX265SPS;
using codecs_test::kX265VPS;
// The unit type is the first byte shifted right by one: 0x44 >> 1 = 34, a PPS.
const V kPPS = codecs_test::FromHex("4401c172860c4624");

TEST(H265, ParameterSetsThroughCodecAndRecord) {
  const V avcc = h264::JoinNALU({kX265VPS, kX265SPS, kPPS, V{0x26, 0x01, 0xAF}});
  auto codec = AVCCToCodec(avcc);
  EXPECT_EQ(codec->Name, "H265");
  EXPECT_EQ(codec->FmtpLine, "profile-id=1;sprop-vps=" + h264::Base64(kX265VPS) +
                                 ";sprop-sps=" + h264::Base64(kX265SPS) +
                                 ";sprop-pps=" + h264::Base64(kPPS));
  auto ps = GetParameterSet(codec->FmtpLine);
  EXPECT_EQ(ps.vps, kX265VPS);
  EXPECT_EQ(ps.sps, kX265SPS);
  EXPECT_EQ(ps.pps, kPPS);

  const V record = EncodeConfig(kX265VPS, kX265SPS, kPPS);
  // 23 fixed bytes, then three arrays with 5 bytes each before the unit: type, a 2-byte count and
  // a 2-byte length. That makes 23 + 15 = 38.
  EXPECT_EQ(record.size(), 38 + kX265VPS.size() + kX265SPS.size() + kPPS.size());
  // The VPS array begins at 23 and ends after 5 bytes and the VPS itself, so the SPS array starts
  // at 28 plus the VPS size.
  EXPECT_EQ(record[24 + kX265VPS.size() + 4], 33);  // the SPS array's type
  auto c = DecodeConfig(record);
  ASSERT_TRUE(c);
  // Bytes 0 and 1 are the unit header and byte 2 holds the VPS id and sub-layer count, so the
  // profile starts at byte 3.
  EXPECT_EQ(c->profile, (V{kX265SPS[3], kX265SPS[4], kX265SPS[5]}));
  EXPECT_EQ(c->sets.sps, kX265SPS);
  EXPECT_EQ(ConfigToCodec(record)->FmtpLine, codec->FmtpLine);
}

TEST(H265, ShortOrBrokenInput) {
  // A record needs all three sets, so a missing PPS gives no record at all.
  EXPECT_TRUE(EncodeConfig(kX265VPS, kX265SPS, V{}).empty());
  EXPECT_TRUE(EncodeConfig(kX265VPS, V{0x42, 1}, kPPS).empty());
  // One byte less than the fixed part of a record.
  EXPECT_FALSE(DecodeConfig(V(22, 1)));
  V record = EncodeConfig(kX265VPS, kX265SPS, kPPS);
  record.resize(record.size() - 1);  // the PPS is cut: VPS and SPS remain
  auto c = DecodeConfig(record);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sets.sps, kX265SPS);
  EXPECT_TRUE(c->sets.pps.empty());
  EXPECT_FALSE(DecodeSPS(V{0x42}));
  EXPECT_FALSE(DecodeSPS(V(kX265SPS.begin(), kX265SPS.begin() + 12)));
}

TEST(H265, DecodeSPSReadsThroughEmulationPrevention) {
  auto s = DecodeSPS(kX265SPS);  // holds 00 00 03 twice
  ASSERT_TRUE(s);
  EXPECT_EQ(s->general_profile_idc, 4);  // range extensions (4:4:4) are read too
  EXPECT_EQ(s->chroma_format_idc, 3u);
  EXPECT_EQ(s->pic_width_in_luma_samples, 648u);  // coded in whole 8x8 blocks
  // The conformance window takes 6 columns and 6 rows off the coded 648x368.
  EXPECT_EQ(s->Width(), 642);
  EXPECT_EQ(s->Height(), 362);
}

// A Main SPS (4:2:0, no sub-layers) with the given picture and conformance window.
V MainSPS(uint32_t width, uint32_t height, uint32_t win_right, uint32_t win_bottom) {
  bits::Writer w;
  // Writes the lowest n bits of v, highest first. With n = 0 it writes nothing, which ue relies on
  // for the value 0.
  auto bits = [&](uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) w.WriteBit((v >> i) & 1);
  };
  // Exp-Golomb again: for 2, x is 3 and n is 1, so a zero is followed by 11.
  auto ue = [&](uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int n = 0;
    while ((x >> n) > 1) ++n;
    bits(0, n);
    bits(x, n + 1);
  };
  bits(0x4201, 16);  // NAL header: SPS
  bits(0, 4);        // VPS id
  bits(0, 3);        // no sub-layers
  // The temporal id nesting flag.
  bits(1, 1);
  // Profile space, then the tier flag, ahead of the 5-bit profile.
  bits(0, 2);
  bits(0, 1);
  bits(1, 5);  // Main
  // Compatibility flags, numbered from the highest bit: 1 and 2 are set, for Main and Main 10.
  bits(0x60000000, 32);
  // The source and constraint flags, 48 bits in all.
  bits(0, 48);
  bits(93, 8);  // level
  ue(0);        // SPS id
  ue(1);        // 4:2:0
  ue(width);
  ue(height);
  const bool window = win_right || win_bottom;
  bits(window, 1);
  // Offsets come as left, right, top, bottom, and are present only if the flag before them is 1.
  if (window) {
    ue(0);
    ue(win_right);
    ue(0);
    ue(win_bottom);
  }
  bits(0xFF, 8);  // what follows, not read
  return w.Bytes();
}

TEST(H265, DecodeSPSRefusesSizesWithoutAPicture) {
  struct Case {
    const char* name;
    uint32_t width, height, win_right, win_bottom;
    std::optional<std::pair<int, int>> want;
  };
  // Unlike H.264, the sides are coded in pixels. The window counts in units of 2 for 4:2:0: 648 -
  // 2 * 3 = 642, 16 - 2 * 8 leaves no column, and 2 * 20 is more than the 16 rows there are. 70000
  // is above 65535, the largest 16-bit side.
  const Case cases[] = {
      {"window_inside", 648, 368, 3, 3, std::pair{642, 362}},
      {"width_0", 0, 16, 0, 0, std::nullopt},
      {"window_across_everything", 16, 16, 8, 0, std::nullopt},
      {"window_past_the_height", 16, 16, 0, 20, std::nullopt},
      {"wider_than_16_bits", 70000, 16, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = DecodeSPS(MainSPS(c.width, c.height, c.win_right, c.win_bottom));
    ASSERT_EQ(s.has_value(), c.want.has_value());
    if (s) {
      EXPECT_EQ((std::pair<int, int>(s->Width(), s->Height())), *c.want);
    }
  }
}

TEST(H265, IsKeyframeAndRepair) {
  EXPECT_TRUE(IsKeyframe(h264::JoinNALU({kX265VPS, V{0x28, 0x01, 1}})));  // CRA
  EXPECT_TRUE(IsKeyframe(h264::JoinNALU({V{0x26, 0x01, 1}})));             // IDR_W_RADL
  // 0x02 >> 1 = 1 is an ordinary slice, and coming first it settles the answer despite the IDR
  // unit behind it.
  EXPECT_FALSE(IsKeyframe(h264::JoinNALU({V{0x02, 0x01, 1}, V{0x26, 0x01}})));

  core::Codec codec;
  codec.FmtpLine = AVCCToCodec(h264::JoinNALU({kX265VPS, kX265SPS, kPPS}))->FmtpLine;
  V got;
  auto h = RepairAVCC(codec, [&](const core::PacketPtr& p) { got = p->Payload; });
  auto packet = std::make_shared<core::Packet>();
  packet->Payload = h264::JoinNALU({V{0x26, 0x01, 1}});
  h(packet);
  // The sets from the format line go in front in the order VPS, SPS, PPS, which is the order in
  // which each refers to the one before.
  EXPECT_EQ(got, h264::JoinNALU({kX265VPS, kX265SPS, kPPS, V{0x26, 0x01, 1}}));
}

}  // namespace
}  // namespace vidaro::h265
