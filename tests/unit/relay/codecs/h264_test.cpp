/*
 * Checks the H.264 helpers that carry parameter sets between AVCC data, the codec's format line
 * and the decoder configuration record, and those that read an SPS. The known x264 sets go through
 * each form and must come back unchanged. BaselineSPS writes an SPS bit by bit, so the size checks
 * can reach values that a real encoder would not give. RepairAVCC is driven as a packet handler
 * that passes its result to a callback.
 */
#include "relay/pkg/h264/h264.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "relay/pkg/bits/bits.h"
#include "relay/pkg/h264/sps.h"
#include "relay/pkg/h264/text.h"
#include "test_units.h"

namespace vidaro::h264 {
namespace {

using V = std::vector<uint8_t>;
using codecs_test::kX264PPS;
using codecs_test::kX264SPS;

TEST(H264, GetProfileLevelID) {
  struct Case {
    const char* name;
    std::string fmtp, want;
  };
  // With no usable profile the answer is 640029. Level 0x32 comes out as 0x29, while 0x1F and 0x1E
  // stay. In the SPS row the profile byte 0x58 becomes 64 and the level 1E is kept.
  const Case cases[] = {
      {"empty", "", "640029"},
      {"plain", "packetization-mode=1;profile-level-id=42e01f", "42E01F"},
      {"level_normalised", "profile-level-id=4d0032", "4D0029"},
      {"from_sps", "sprop-parameter-sets=" + Base64(V{0x67, 0x58, 0x00, 0x1E}) + ",aM4=",
       "64001E"},
      {"short_hex", "profile-level-id=42e0", "640029"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetProfileLevelID(c.fmtp), c.want);
  }
}

TEST(H264, ParameterSetsThroughCodecAndRecord) {
  // The slice at the end has no part in the format line, which is built from the two sets.
  const V avcc = JoinNALU({kX264SPS, kX264PPS, V{0x65, 1, 2, 3}});
  auto codec = AVCCToCodec(avcc);
  EXPECT_EQ(codec->Name, "H264");
  EXPECT_EQ(codec->ClockRate, 90000u);
  EXPECT_EQ(codec->PayloadType, core::kPayloadTypeRaw);
  EXPECT_EQ(codec->FmtpLine, "packetization-mode=1;profile-level-id=f40028;sprop-parameter-sets=" +
                                 Base64(kX264SPS) + "," + Base64(kX264PPS));
  auto ps = GetParameterSet(codec->FmtpLine);
  EXPECT_EQ(ps.sps, kX264SPS);
  EXPECT_EQ(ps.pps, kX264PPS);

  const V record = EncodeConfig(kX264SPS, kX264PPS);
  // The 11 bytes are 6 up to the SPS count, 2 for the SPS length, 1 for the PPS count and 2 for
  // the PPS length.
  EXPECT_EQ(record.size(), kX264SPS.size() + kX264PPS.size() + 11);
  auto config = DecodeConfig(record);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->sps, kX264SPS);
  EXPECT_EQ(config->pps, kX264PPS);
  EXPECT_EQ(ConfigToCodec(record)->FmtpLine, codec->FmtpLine);
}

TEST(H264, ShortOrBrokenInputGivesWhatItHolds) {
  EXPECT_TRUE(GetParameterSet("sprop-parameter-sets=Z0IAHg==").sps.empty());  // no comma
  EXPECT_FALSE(DecodeConfig(V{1, 2, 3}));
  // The first byte is the record's version, and a version other than 1 is refused.
  EXPECT_FALSE(DecodeConfig(V{2, 0x64, 0, 0x1F, 0xFF, 0xE1}));
  // The SPS length runs past the end: the profile alone.
  auto c = DecodeConfig(V{1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 9, 0x67});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->profile, (V{0x64, 0, 0x1F}));
  EXPECT_TRUE(c->sps.empty());
  // The record repeats the three bytes after the SPS header, so an SPS of 2 bytes cannot fill it.
  EXPECT_TRUE(EncodeConfig(V{0x67, 1}, kX264PPS).empty());
  EXPECT_EQ(AVCCToCodec(V{0, 0, 0, 9, 0x67})->FmtpLine, "packetization-mode=1");
  // Four bytes are a length and no unit, so there is no type to read.
  EXPECT_EQ(NALUType(V{0, 0, 0, 1}), 0);
  // Units too short for what they claim end every walk without reading past them.
  EXPECT_FALSE(IsKeyframe(V{0, 0, 0, 0, 0, 0, 0, 5}));
}

TEST(H264, IsKeyframe) {
  EXPECT_TRUE(IsKeyframe(JoinNALU({kX264SPS, kX264PPS, V{0x65, 1}})));
  // The first slice decides: a non-IDR slice ahead of the IDR one makes this no keyframe.
  EXPECT_FALSE(IsKeyframe(JoinNALU({V{0x41, 1}, V{0x65, 1}})));
  EXPECT_FALSE(IsKeyframe(JoinNALU({kX264SPS, kX264PPS})));
}

TEST(H264, RepairAVCCPutsParameterSetsBeforeIDR) {
  core::Codec codec;
  codec.FmtpLine = AVCCToCodec(JoinNALU({kX264SPS, kX264PPS}))->FmtpLine;
  std::vector<V> got;
  auto h = RepairAVCC(codec, [&](const core::PacketPtr& p) { got.push_back(p->Payload); });
  const V idr = JoinNALU({V{0x65, 1, 2}}), p = JoinNALU({V{0x41, 1}});
  const V with_sets = JoinNALU({kX264SPS, kX264PPS, V{0x65, 1, 2}});
  // The IDR slice alone gets the sets from the format line, the other slice passes unchanged, and
  // a payload that already has the sets does not get them twice.
  for (const V& payload : {idr, p, with_sets}) {
    auto packet = std::make_shared<core::Packet>();
    packet->Payload = payload;
    h(packet);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], with_sets);
  EXPECT_EQ(got[1], p);
  EXPECT_EQ(got[2], with_sets);
}

// A baseline SPS with the given size fields.
V BaselineSPS(uint32_t mbs_across, uint32_t map_units, uint32_t crop_right,
              uint32_t crop_bottom = 0) {
  bits::Writer w;
  // Writes an unsigned Exp-Golomb code: n zeros, then v + 1 in n + 1 bits. For v = 1, x is 2 and n
  // is 1, giving 010. The 64-bit sum keeps the largest v from wrapping to 0.
  auto ue = [&](uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int n = 0;
    while ((x >> n) > 1) ++n;
    for (int i = 0; i < n; ++i) w.WriteBit(0);
    for (int i = n; i >= 0; --i) w.WriteBit((x >> i) & 1);
  };
  for (uint8_t b : {0x67, 66, 0xC0, 30}) w.WriteBits8(b, 8);
  ue(0);  // id
  ue(0);  // log2_max_frame_num_minus4
  ue(2);  // pic_order_cnt_type
  ue(1);  // num_ref_frames
  // Gaps in frame numbers are not allowed.
  w.WriteBit(0);
  ue(mbs_across - 1);
  ue(map_units - 1);
  w.WriteBit(1);  // frame_mbs_only
  // The direct_8x8_inference flag.
  w.WriteBit(1);
  w.WriteBit(crop_right || crop_bottom ? 1 : 0);
  if (crop_right || crop_bottom) {
    // The order is left, right, top, bottom; left and top stay 0.
    ue(0);
    ue(crop_right);
    ue(0);
    ue(crop_bottom);
  }
  w.WriteBit(0);  // no VUI
  w.WriteBit(1);  // stop bit
  return w.Bytes();
}

TEST(H264, DecodeSPS) {
  auto s = DecodeSPS(BaselineSPS(120, 68, 4));
  ASSERT_TRUE(s);
  // 120 * 16 = 1920, less 4 crop units of 2 pixels in 4:2:0, is 1912. The height is 68 * 16 with
  // nothing cropped.
  EXPECT_EQ(s->Width(), 1912);
  EXPECT_EQ(s->Height(), 1088);

  auto x264 = DecodeSPS(kX264SPS);  // 4:4:4: the 8 rows of cropping count one row each
  ASSERT_TRUE(x264);
  EXPECT_EQ(x264->profile_idc, 244);
  EXPECT_EQ(x264->chroma_format_idc, 3u);
  EXPECT_EQ(x264->Width(), 1920);
  EXPECT_EQ(x264->Height(), 1080);
  // This value sits in the VUI part near the end, so the fields before it were read at their right
  // widths.
  EXPECT_EQ(x264->time_scale, 50u);

  EXPECT_FALSE(DecodeSPS(V{0x68, 1, 2, 3}));
  // A cut SPS is refused as a whole rather than returned with the fields read so far.
  const V cut(kX264SPS.begin(), kX264SPS.begin() + 8);
  EXPECT_FALSE(DecodeSPS(cut));
}

// Sizes that would wrap in 16 bits, or leave no picture, are refused with the SPS.
TEST(H264, DecodeSPSRefusesSizesWithoutAPicture) {
  struct Case {
    const char* name;
    uint32_t mbs_across, map_units, crop_right, crop_bottom;
    // Width and height, or empty when the SPS must be refused.
    std::optional<std::pair<int, int>> want;
  };
  // One macroblock is 16 pixels and a crop unit is 2: cropping 7 leaves 16 - 14 = 2, and 8 leaves
  // nothing. 4095 * 16 = 65520 fits 16 bits, while 4096 * 16 = 65536 would wrap to 0. 2^28 * 16 is
  // 2^32, which would be 0 in 32 bits too, so the check must come before any such wrap.
  const Case cases[] = {
      {"crop_leaves_2x2", 1, 1, 7, 7, std::pair{2, 2}},
      {"crop_across_everything", 1, 1, 8, 0, std::nullopt},
      {"crop_past_the_width", 1, 1, 15, 1, std::nullopt},  // would be 65522 x 14
      {"crop_past_the_height", 1, 1, 0, 9, std::nullopt},
      {"widest", 4095, 1, 0, 0, std::pair{65520, 16}},
      {"wider_than_16_bits", 4096, 1, 0, 0, std::nullopt},
      {"coded_width_wraps_32_bits", 1u << 28, 1, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = DecodeSPS(BaselineSPS(c.mbs_across, c.map_units, c.crop_right, c.crop_bottom));
    ASSERT_EQ(s.has_value(), c.want.has_value());
    if (s) {
      EXPECT_EQ((std::pair<int, int>(s->Width(), s->Height())), *c.want);
    }
  }
}

TEST(H264Text, Base64AndHexStopAtTheFirstBadCharacter) {
  EXPECT_EQ(DecodeBase64("Z0IA"), (V{0x67, 0x42, 0x00}));
  // Three characters carry 18 bits, so two whole bytes come out and the 2 bits left over are
  // dropped. The AB after the bad character is not read.
  EXPECT_EQ(DecodeBase64("Z0I*AB"), (V{0x67, 0x42}));
  EXPECT_EQ(DecodeHex("42e0zz"), (V{0x42, 0xE0}));
  EXPECT_EQ(Base64(V{1, 2}), "AQI=");
}

}  // namespace
}  // namespace vidaro::h264
