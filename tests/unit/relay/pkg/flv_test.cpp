/*
 * Checks how an FLV stream is taken apart, from the file header and tag headers to the tag bodies.
 * A body holding a frame becomes a packet through TagPacket, which returns null for configs and
 * scripts. VideoConfig and AudioConfig read the codec from config bodies instead, and ReadMetadata
 * looks for codec hints in metadata text.
 */
#include "relay/pkg/flv/flv.h"

#include <gtest/gtest.h>

#include "relay/pkg/h264/h264.h"

namespace vidaro::flv {
namespace {

using B = std::vector<uint8_t>;

TEST(Flv, Header) {
  EXPECT_EQ(*ParseHeader(B{'F', 'L', 'V', 1, 5, 0, 0, 0, 9}), 9u);
  EXPECT_EQ(*ParseHeader(B{'F', 'L', 'V', 1, 5, 0, 0, 0, 13}), 13u);
  // Refused in turn: a wrong signature, a header size below the 9 bytes the header itself takes, a
  // size of 0x7F000000, and a header cut short.
  for (const B& bad : {B{'F', 'L', 'X', 1, 5, 0, 0, 0, 9}, B{'F', 'L', 'V', 1, 5, 0, 0, 0, 3},
                       B{'F', 'L', 'V', 1, 5, 0x7F, 0, 0, 0}, B{'F', 'L', 'V'}}) {
    auto h = ParseHeader(bad);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().text(), "flv: wrong header");
  }
  // The first four bytes are the size of the previous tag. The timestamp's top byte comes after
  // its lower three, so 12 34 56 01 reads as 0x01123456.
  TagHeader t = ParseTagHeader(B{0, 0, 0, 11, 9, 0, 1, 2, 0x12, 0x34, 0x56, 0x01, 0, 0, 0});
  EXPECT_EQ(t.type, kTagVideo);
  EXPECT_EQ(t.size, 0x102u);
  EXPECT_EQ(t.timestamp, 0x01123456u);
}

TEST(Flv, FramesCutAndStamped) {
  struct Case {
    const char* name;
    uint8_t type;
    B data;
    std::optional<B> want;  // none: dropped
    uint16_t offset = 0;     // the composition time in 90 kHz ticks
  };
  // A first byte with its top bit set marks the extended form, whose low four bits give the packet
  // type: 0 is a sequence start, 1 has a composition time and 3 has none. Times are in
  // milliseconds, so 80 becomes 80 * 90 = 7200 ticks. FF FF F6 is -10 and is held at 0.
  const Case kCases[] = {
      {"legacy frame", kTagVideo, {0x17, 1, 0, 0, 0, 0xAA}, B{0xAA}},
      {"legacy B-frame shown 80 ms later", kTagVideo, {0x27, 1, 0, 0, 80, 0xAA}, B{0xAA}, 7200},
      {"negative composition time", kTagVideo, {0x27, 1, 0xFF, 0xFF, 0xF6, 0xAA}, B{0xAA}, 0},
      {"legacy config", kTagVideo, {0x17, 0, 0, 0, 0, 0xAA}, std::nullopt},
      {"extended frames", kTagVideo, {0x91, 'h', 'v', 'c', '1', 0, 0, 40, 0xBB}, B{0xBB}, 3600},
      {"extended frames without composition time", kTagVideo, {0x93, 'h', 'v', 'c', '1', 0xCC},
       B{0xCC}},
      {"extended sequence start", kTagVideo, {0x90, 'h', 'v', 'c', '1', 0xCC}, std::nullopt},
      {"too short to cut", kTagVideo, {0x17, 1, 0}, std::nullopt},
      {"audio frame", kTagAudio, {0xAF, 1, 0xDD}, B{0xDD}},
      {"audio config", kTagAudio, {0xAF, 0, 0x12, 0x10}, std::nullopt},
      {"script", kTagScript, {2, 0, 10}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The largest timestamp makes the product wrap: 0xFFFFFFFF * 90 kept to 32 bits is 4294967206.
    TagHeader tag{c.type, static_cast<uint32_t>(c.data.size()), 0xFFFFFFFF};
    auto p = TagPacket(tag, c.data, 90000);
    ASSERT_EQ(p != nullptr, c.want.has_value());
    if (!p) continue;
    EXPECT_EQ(p->Payload, *c.want);
    // Milliseconds to the clock without overflow, kept to 32 bits.
    EXPECT_EQ(p->Timestamp, static_cast<uint32_t>(uint64_t{0xFFFFFFFF} * 90));
    EXPECT_EQ(p->PayloadType, c.type);
    // The composition time travels here and is not added to Timestamp, which is the same in every
    // row.
    EXPECT_EQ(p->ExtensionProfile, c.offset);
  }
}

TEST(Flv, ConfigsAndMetadata) {
  const B sps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};
  const B pps = {0x68, 0xCE, 0x3C, 0x80};
  // The five bytes before the record are the frame and codec byte, packet type 0 for a config, and
  // three bytes of composition time.
  B video = {0x17, 0, 0, 0, 0};
  const B record = h264::EncodeConfig(sps, pps);
  video.insert(video.end(), record.begin(), record.end());
  auto v = VideoConfig(video);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Name, "H264");
  EXPECT_FALSE(VideoConfig(B{0x17, 1, 0, 0, 0, 1}));

  auto a = AudioConfig(B{0xAF, 0, 0x12, 0x10});  // AAC-LC, 44100 Hz, 2 channels
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "MPEG4-GENERIC");
  EXPECT_EQ(a->ClockRate, 44100u);

  auto hints = [](std::string_view text) {
    MetaHints h;
    bool meta = ReadMetadata({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, h);
    return std::tuple(meta, h.video, h.audio);
  };
  EXPECT_EQ(hints("..onMetaData..width..videocodecid"), std::tuple(true, true, false));
  EXPECT_EQ(hints("..onMetaData..audiocodecid"), std::tuple(true, false, true));
  // The hints are filled in even when the result is false, so the result alone tells whether this
  // was metadata.
  EXPECT_EQ(hints("..onCuePoint..audiocodecid"), std::tuple(false, true, true));
}

}  // namespace
}  // namespace vidaro::flv
