// The box writer and sample entries, checked byte by byte where a player depends on them.
#include <gtest/gtest.h>

#include "boxes.h"
#include "relay/pkg/mp4/iso.h"

namespace vidaro::iso {
namespace {

using mp4::testing::BE32;
using mp4::testing::Find;
using V = std::vector<uint8_t>;

// Writes boxes into a Movie buffer and compares the bytes with values worked out from the ISO
// layouts. StartAtom and EndAtom nest, and the writers for headers, tracks, fragments and sample
// entries append to the same buffer, so a box's offset is the sum of what was written before it.
// Find locates boxes where the path is known, and fixed offsets do the rest. Slice copies a range
// and needs at + n to lie within the buffer.
V Slice(const V& b, size_t at, size_t n) { return V(b.begin() + at, b.begin() + at + n); }

TEST(Movie, FixedPointAndSizes) {
  Movie m(64);
  m.WriteFloat16(1);
  m.WriteFloat32(1);
  m.WriteFloat32(72);
  m.WriteFloat32(1920);
  m.WriteFloat32(48000);
  // WriteFloat16 gives 8.8 fixed point in two bytes, WriteFloat32 16.16 in four. The whole part of
  // 48000 is 0xBB80, which fits in 16 unsigned bits but would be negative in signed ones.
  EXPECT_EQ(m.Bytes(), (V{0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x48, 0x00, 0x00, 0x07, 0x80,
                          0x00, 0x00, 0xBB, 0x80, 0x00, 0x00}));
  Movie n(64);
  n.StartAtom("moov");
  n.StartAtom("mvex");
  n.WriteTrackExtend(1);
  n.EndAtom();
  n.EndAtom();
  // Sizes count the header and the children: trex is 8 + 4 + 5 x 4 = 32, mvex adds 8 for 40, and
  // moov adds 8 more for 48.
  EXPECT_EQ(BE32(n.Bytes(), 0), 48u);
  EXPECT_EQ(BE32(n.Bytes(), 8), 40u);
  EXPECT_EQ(BE32(n.Bytes(), 16), 32u);  // trex
}

TEST(Movie, HeadersHaveTheirSizes) {
  Movie m(1024);
  m.WriteFileType();
  m.WriteMovieHeader();
  ASSERT_TRUE(m.WriteVideoTrack(1, "H264", 90000, 1920, 1080, V(12, 1)).ok());
  const V& b = m.Bytes();
  EXPECT_EQ(BE32(b, 0), 28u);
  EXPECT_EQ(BE32(b, 28), 108u);
  // The next track id is the last field of the 108-byte mvhd, which follows the 28 bytes of ftyp.
  EXPECT_EQ(BE32(b, 28 + 104), 0xFFFFFFFFu);  // next track id
  auto tkhd = Find(b, "trak/tkhd");
  ASSERT_TRUE(tkhd);
  EXPECT_EQ(tkhd->size, 92u);
  // Width and height are 16.16 fixed point: 1920 is 0x0780 and 1080 is 0x0438, each followed by a
  // zero fraction.
  EXPECT_EQ(Slice(b, tkhd->at + 84, 8), (V{0x07, 0x80, 0, 0, 0x04, 0x38, 0, 0}));
  // The avc1 size adds up as 86 bytes of fixed entry, 8 + 12 for the avcC box around the
  // configuration, and 16 for pasp, which makes 122.
  for (auto [path, size] : std::initializer_list<std::pair<const char*, size_t>>{
           {"trak/mdia/mdhd", 32}, {"trak/mdia/hdlr", 33 + 12}, {"trak/mdia/minf/vmhd", 20},
           {"trak/mdia/minf/dinf", 36}, {"trak/mdia/minf/stbl/stts", 16},
           {"trak/mdia/minf/stbl/stsz", 20}, {"trak/mdia/minf/stbl/stco", 16},
           {"trak/mdia/minf/stbl/stsd/avc1", 122}}) {
    SCOPED_TRACE(path);
    // 136 is 28 + 108, so the search starts at trak, just past ftyp and mvhd.
    auto box = Find(b, path, 136);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->size, size);
  }
}

// The track's kind decides the form of its header, not its size.
TEST(Movie, TrackHeaderFormFollowsTheKind) {
  struct Case {
    const char* name;
    bool video;
    uint16_t width, height;
    V want;  // layer, alternate group, volume, reserved
  };
  // In the audio form the alternate group is 1 and the volume is 1.0, written 01 00 in 8.8. A
  // video track of size 0 x 0 must not slip into that form.
  const Case cases[] = {
      {"video", true, 640, 480, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"video_without_size", true, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"audio", false, 0, 0, {0, 0, 0, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Movie m(1024);
    if (c.video) {
      ASSERT_TRUE(m.WriteVideoTrack(1, "H264", 90000, c.width, c.height, V(12, 1)).ok());
    } else {
      ASSERT_TRUE(m.WriteAudioTrack(1, "OPUS", 48000, 2, {}).ok());
    }
    auto tkhd = Find(m.Bytes(), "trak/tkhd");
    ASSERT_TRUE(tkhd);
    EXPECT_EQ(Slice(m.Bytes(), tkhd->at + 40, 8), c.want);
  }
}

TEST(Movie, FragmentOffsets) {
  struct Case {
    int32_t offset;
    size_t moof;
    uint32_t trun_flags;
    uint32_t data_offset;
  };
  // Without an offset the moof is 8 + mfhd 16 + traf 8 + tfhd 28 + tfdt 20 + trun 20 = 100 bytes.
  // A composition offset sets flag 0x800 and adds 4 bytes. The data offset counts from the start
  // of the moof and skips the 8-byte mdat header, hence 108 or 112.
  for (const Case& c : {Case{0, 100, 0x000001, 108}, Case{1500, 104, 0x000801, 112},
                        Case{-3000, 104, 0x000801, 112}}) {
    SCOPED_TRACE(c.offset);
    Movie m(1024);
    m.WriteMovieFragment(7, 1, 3000, 5, kSampleIsKey, 0x1234, c.offset);
    m.WriteData(V{1, 2, 3, 4, 5});
    const V& b = m.Bytes();
    ASSERT_EQ(BE32(b, 0), c.moof);
    EXPECT_EQ(b.size(), c.moof + 8 + 5);
    auto trun = Find(b, "moof/traf/trun");
    ASSERT_TRUE(trun);
    EXPECT_EQ(BE32(b, trun->at + 8) & 0xFFFFFF, c.trun_flags);
    EXPECT_EQ(BE32(b, trun->at + 16), c.data_offset);
    EXPECT_EQ(b[c.data_offset], 1);  // points at the sample
    if (c.offset != 0) {
      // trun is the last box in the moof, so its composition offset fills the final four bytes.
      EXPECT_EQ(BE32(b, c.moof - 4), static_cast<uint32_t>(c.offset));
    }
    auto tfdt = Find(b, "moof/traf/tfdt");
    ASSERT_TRUE(tfdt);
    EXPECT_EQ(tfdt->size, 20u);
    EXPECT_EQ(b[tfdt->at + 8], 1);  // version 1 even for a small time
  }
  Movie m(1024);
  m.WriteMovieFragment(1, 1, 1, 1, 0, 0, 1500);
  // 1500 is 0x05DC, and -3000 below is its two's complement form, 0xFFFFF448.
  EXPECT_EQ(Slice(m.Bytes(), 100, 4), (V{0x00, 0x00, 0x05, 0xDC}));
  Movie n(1024);
  n.WriteMovieFragment(1, 1, 1, 1, 0, 0, -3000);
  EXPECT_EQ(Slice(n.Bytes(), 100, 4), (V{0xFF, 0xFF, 0xF4, 0x48}));
}

TEST(SampleEntry, AudioEntries) {
  Movie aac(256);
  ASSERT_TRUE(aac.WriteAudio("MPEG4-GENERIC", 2, 48000, V{0x11, 0x90}).ok());
  const V& a = aac.Bytes();
  // The audio entry proper is 36 bytes and esds is 51. The two configuration bytes account for 7
  // of those, with their tag and four size bytes.
  EXPECT_EQ(a.size(), 87u);
  EXPECT_EQ(Slice(a, 32, 4), (V{0xBB, 0x80, 0x00, 0x00}));
  EXPECT_EQ(BE32(a, 36), 51u);  // esds
  const V dsi = {0x05, 0x80, 0x80, 0x80, 0x02, 0x11, 0x90};
  EXPECT_NE(std::search(a.begin(), a.end(), dsi.begin(), dsi.end()), a.end());

  Movie empty(256);
  ASSERT_TRUE(empty.WriteAudio("MPEG4-GENERIC", 1, 8000, {}).ok());
  // An empty configuration still gets its descriptor, with length 0, and the next descriptor's tag
  // 0x06 follows at once.
  const V no_dsi = {0x05, 0x80, 0x80, 0x80, 0x00, 0x06};
  EXPECT_NE(std::search(empty.Bytes().begin(), empty.Bytes().end(), no_dsi.begin(), no_dsi.end()),
            empty.Bytes().end());

  struct Case {
    const char* codec;
    size_t size;  // the entry with its nested box
    const char* nested;
  };
  for (const Case& c : {Case{"MPA", 36 + 44, "esds"}, Case{"PCMA", 36 + 24, "chan"},
                        Case{"PCMU", 36 + 24, "chan"}, Case{"FLAC", 36 + 50, "dfLa"},
                        Case{"OPUS", 36 + 19, "dOps"}}) {
    SCOPED_TRACE(c.codec);
    Movie m(256);
    ASSERT_TRUE(m.WriteAudio(c.codec, 0, 16000, {}).ok());
    const V& b = m.Bytes();
    ASSERT_EQ(b.size(), c.size);
    EXPECT_EQ(std::string(b.begin() + 40, b.begin() + 44), c.nested);
    EXPECT_EQ(b[25], 1);  // 0 channels are written as 1
    if (std::string(c.codec) == "OPUS") {
      // The channel count inside dOps follows its header and version byte, and it must get the
      // same 0 to 1 correction as the entry.
      EXPECT_EQ(b[45], 1);
    }
    if (std::string(c.codec) == "FLAC") {
      // The stream info packs a 20-bit rate, 3 bits of channels less one and 5 bits of sample size
      // less one. 16000 is 0x03E80, one channel gives 000 and 16 bits give 01111, so the bytes are
      // 03 E8 00 F0.
      EXPECT_EQ(Slice(b, 36 + 8 + 4 + 4 + 10, 4), (V{0x03, 0xE8, 0x00, 0xF0}));
    }
  }
}

TEST(SampleEntry, UnknownNamesAreRefused) {
  Movie m(64);
  Status v = m.WriteVideo("VP8", 1, 1, {});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), "unsupported iso video: VP8");
  Status a = m.WriteAudio("G722", 1, 8000, {});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(), "unsupported iso audio: G722");
}

TEST(SampleEntry, LongAudioConfigKeepsItsSizes) {
  // Sizes past 127 need more than the last of the four size bytes.
  Movie m(512);
  m.WriteEsdsAAC(V(200, 0xAB));
  const V& b = m.Bytes();
  ASSERT_EQ(BE32(b, 0), b.size());
  // The length is 200 + 32 bytes of other descriptor content. 232 is 1 x 128 + 104, so the last
  // two size bytes are 0x81, with the continuation bit, and 0x68.
  EXPECT_EQ(Slice(b, 12, 5), (V{0x03, 0x80, 0x80, 0x81, 0x68}));  // 232
}

}  // namespace
}  // namespace vidaro::iso
