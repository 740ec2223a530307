/*
 * Checks that JPEG pictures survive being cut into RTP packets and put together again, and that
 * broken frames are dropped. `Fragment` builds packets by hand, and each test feeds them in order
 * to one depacketiser, which holds the frame being gathered between calls. The packets carry type,
 * quantiser and sides instead of JPEG segments, so `SofSize` and `SegmentAt` read the rebuilt
 * headers back. The last test joins payloader and depacketiser and compares pixels.
 */
#include <gtest/gtest.h>

#include "jpeg_fixture.h"
#include "relay/pkg/mjpeg/jpeg.h"
#include "relay/pkg/mjpeg/rtp.h"

namespace vidaro::mjpeg {
namespace {

using Bytes = std::vector<uint8_t>;

// The 8-byte header holds a zero, a 24-bit offset into the scan data, type, quantiser and both
// sides in units of 8 pixels. `extra` is a restart header or in-band tables, which sit between
// header and data and don't count in the offset.
core::PacketPtr Fragment(uint32_t offset, uint8_t type, uint8_t q, uint8_t wf, uint8_t hf,
                         Bytes data, bool marker, Bytes extra = {}) {
  auto p = std::make_shared<core::Packet>();
  p->Marker = marker;
  p->Payload = {0,
                static_cast<uint8_t>(offset >> 16),
                static_cast<uint8_t>(offset >> 8),
                static_cast<uint8_t>(offset),
                type,
                q,
                wf,
                hf};
  p->Payload.insert(p->Payload.end(), extra.begin(), extra.end());
  p->Payload.insert(p->Payload.end(), data.begin(), data.end());
  return p;
}

// Height and width from the SOF0 segment.
std::pair<int, int> SofSize(const Bytes& j) {
  // Behind the marker come two length bytes and one of precision, so height starts at i + 5 and
  // width at i + 7. Without a SOF0 the result is 0 by 0, which matches no size expected here.
  for (size_t i = 0; i + 9 < j.size(); ++i) {
    if (j[i] == 0xFF && j[i + 1] == 0xC0)
      return {j[i + 5] << 8 | j[i + 6], j[i + 7] << 8 | j[i + 8]};
  }
  return {0, 0};
}

TEST(RtpJpeg, Tables) {
  Table a, b, c, d;
  // 0 must give the same tables as 1, and 100 the same as 99: values outside 1 to 99 are clamped.
  MakeTables(0, a, b);
  MakeTables(1, c, d);
  EXPECT_EQ(a, c);
  EXPECT_EQ(b, d);
  MakeTables(100, a, b);
  MakeTables(99, c, d);
  EXPECT_EQ(a, c);
  MakeTables(50, a, b);
  // Quality 50 leaves the base tables unscaled. They come in zigzag order, hence 16, 11, 12, 14
  // and not the first row of the matrix.
  EXPECT_EQ((Bytes{a[0], a[1], a[2], a[3]}), (Bytes{16, 11, 12, 14}));
  EXPECT_EQ((Bytes{b[0], b[1], b[2], b[3]}), (Bytes{17, 18, 18, 24}));
  EXPECT_EQ(a[63], 99);
  Bytes dht;
  MakeHuffmanHeaders(dht);
  // Luma and chroma each take a DC segment of 33 bytes and an AC segment of 183, markers included:
  // 2 * 216.
  EXPECT_EQ(dht.size(), 432u);
}

TEST(RtpJpeg, DepayRebuildsTheHeaders) {
  std::vector<core::PacketPtr> got;
  auto depay = RTPDepay([&](const core::PacketPtr& p) { got.push_back(p); });
  depay(Fragment(0, 1, 80, 80, 60, Bytes(100, 1), false));
  depay(Fragment(100, 1, 80, 80, 60, Bytes(100, 2), false));
  depay(Fragment(200, 1, 80, 80, 60, Bytes(50, 3), true));
  ASSERT_EQ(got.size(), 1u);
  const Bytes& j = got[0]->Payload;
  EXPECT_EQ(SofSize(j), std::make_pair(480, 640));
  Table luma, chroma;
  MakeTables(80, luma, chroma);
  // The luma table starts at 7, after SOI (2), marker (2), length (2) and table id (1). Its 64
  // values and five more such bytes put the chroma table at 76.
  EXPECT_TRUE(std::equal(luma.begin(), luma.end(), j.begin() + 7));
  EXPECT_TRUE(std::equal(chroma.begin(), chroma.end(), j.begin() + 7 + 64 + 5));
  EXPECT_EQ(Bytes(j.end() - 4, j.end()), (Bytes{3, 3, 0xFF, 0xD9}));
  EXPECT_TRUE(got[0]->Marker);

  // Type 65: a restart header in front of the data.
  depay(Fragment(0, 65, 80, 80, 60, {9, 9}, true, {0, 0, 0, 0}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Bytes(got[1]->Payload.end() - 4, got[1]->Payload.end()), (Bytes{9, 9, 0xFF, 0xD9}));

  struct Size {
    uint8_t wf, hf;
    int w, h;
  };
  // A side has 8 bits and wraps at 256 units, or 2048 pixels: 2560 is 320 units and arrives as 64.
  // At 1440 high, 512 is taken as wrapped and 2048 is added; at 720 high it stays 512. With 224 by
  // 14 both sides have wrapped.
  for (Size s : {Size{64, 180, 2560, 1440}, Size{64, 90, 512, 720}, Size{224, 14, 3840, 2160},
                 Size{32, 162, 2304, 1296}, Size{64, 240, 2560, 1920}}) {
    depay(Fragment(0, 1, 50, s.wf, s.hf, {0xFF, 0xD9}, true));
    EXPECT_EQ(SofSize(got.back()->Payload), std::make_pair(s.h, s.w));
  }
}

// Offset of the first segment with this marker in the headers, or -1.
int SegmentAt(const Bytes& j, uint8_t marker) {
  // The walk starts past the SOI. A segment's length counts itself but not its marker, hence the
  // extra 2. It ends at SOS, since the scan data behind it has no lengths to step by.
  for (size_t i = 2; i + 3 < j.size();) {
    if (j[i] != 0xFF) return -1;
    if (j[i + 1] == marker) return static_cast<int>(i);
    if (j[i + 1] == 0xDA) return -1;
    i += 2 + (size_t{j[i + 2]} << 8 | j[i + 3]);
  }
  return -1;
}

// Types 64..127 carry restart markers in the scan: the rebuilt picture needs the interval (DRI)
// from the restart header, and 64 is 4:2:2 like 0.
TEST(RtpJpeg, DepayWritesTheRestartInterval) {
  struct Case {
    const char* name;
    uint8_t type;
    Bytes restart_header;
    int want_interval;  // -1: no DRI
    uint8_t want_luma_sampling;
  };
  const Case cases[] = {
      {"type1_none", 1, {}, -1, 0x22},
      {"type0_none", 0, {}, -1, 0x21},
      {"type65_interval20", 65, {0x00, 0x14, 0xFF, 0xFF}, 20, 0x22},
      {"type64_interval300", 64, {0x01, 0x2C, 0xC0, 0x00}, 300, 0x21},
      {"type65_interval0", 65, {0x00, 0x00, 0xFF, 0xFF}, -1, 0x22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::PacketPtr> got;
    auto depay = RTPDepay([&](const core::PacketPtr& p) { got.push_back(p); });
    depay(Fragment(0, c.type, 80, 40, 30, {0x11, 0x22, 0xFF, 0xD0, 0x33}, true, c.restart_header));
    ASSERT_EQ(got.size(), 1u);
    const Bytes& j = got[0]->Payload;
    const int sof = SegmentAt(j, 0xC0), dri = SegmentAt(j, 0xDD), sos = SegmentAt(j, 0xDA);
    ASSERT_GT(sof, 0);
    ASSERT_GT(sos, sof);
    // The first component's sampling byte follows marker (2), length (2), precision (1), sides
    // (4), component count (1) and id (1). 0x22 is 4:2:0 and 0x21 is 4:2:2.
    EXPECT_EQ(j[static_cast<size_t>(sof) + 11], c.want_luma_sampling);
    if (c.want_interval < 0) {
      EXPECT_EQ(dri, -1);
    } else {
      ASSERT_GT(dri, sof);
      EXPECT_LT(dri, sos);
      EXPECT_EQ(Bytes(j.begin() + dri, j.begin() + dri + 6),
                (Bytes{0xFF, 0xDD, 0x00, 0x04, static_cast<uint8_t>(c.want_interval >> 8),
                       static_cast<uint8_t>(c.want_interval)}));
    }
    // The scan data follows the headers untouched, restart marker included.
    EXPECT_EQ(Bytes(j.end() - 7, j.end()), (Bytes{0x11, 0x22, 0xFF, 0xD0, 0x33, 0xFF, 0xD9}));
  }
}

TEST(RtpJpeg, DepayDropsBrokenFrames) {
  std::vector<core::PacketPtr> got;
  auto depay = RTPDepay([&](const core::PacketPtr& p) { got.push_back(p); });
  // A 4-byte table header, whose last two bytes give the length 128, then two tables of 64 bytes.
  Bytes tables(132, 7);
  tables[0] = 0, tables[1] = 0, tables[2] = 0, tables[3] = 128;
  // Too short for the header or the tables it announces.
  depay(Fragment(0, 1, 255, 8, 8, {}, true, {0, 0, 0, 128, 1, 2}));
  for (Bytes b : {Bytes{}, Bytes{0, 0, 0}, Bytes{0, 0, 0, 0, 70, 80, 8}}) {
    auto p = std::make_shared<core::Packet>();
    p->Marker = true;
    p->Payload = b;
    depay(p);
  }
  // The start is lost: the rest never glues onto the next frame.
  depay(Fragment(100, 1, 80, 8, 8, Bytes(10, 1), false));
  depay(Fragment(110, 1, 80, 8, 8, Bytes(10, 1), true));
  // A middle fragment is lost.
  depay(Fragment(0, 1, 80, 8, 8, Bytes(10, 1), false));
  // The next offset due is 10, so 20 shows the gap, and the marker must not send the half frame.
  depay(Fragment(20, 1, 80, 8, 8, Bytes(10, 1), true));
  EXPECT_TRUE(got.empty());
  // In-band tables, and the next whole frame comes through.
  depay(Fragment(0, 1, 255, 8, 8, Bytes(10, 4), true, tables));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Payload[7], 7);
  // One in-band table (FFmpeg's form when luma and chroma share it) serves both components.
  Bytes one(68, 5);
  one[0] = 0, one[1] = 0, one[2] = 0, one[3] = 64;
  depay(Fragment(0, 1, 255, 8, 8, Bytes(10, 4), true, one));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->Payload[7], 5);   // luma table
  EXPECT_EQ(got[1]->Payload[76], 5);  // chroma table
}

TEST(RtpJpeg, PayCutsScanDataAndDepayRestoresThePicture) {
  const int w = 320, h = 240;
  Bytes frame = testing::Jpeg(testing::Pattern(w, h), w, h);
  auto p = std::make_shared<core::Packet>();
  p->Version = 0;
  p->Timestamp = 4242;
  p->Payload = frame;
  std::vector<core::PacketPtr> rtp, back;
  RTPPay([&](const core::PacketPtr& q) { rtp.push_back(q); })(p);
  ASSERT_GE(rtp.size(), 3u);
  // The tables take 132 bytes of the first packet; later ones use that room for scan data, 1436 -
  // 8 = 1428 bytes. The offsets so run 0, 1296 (0x0510), 2724 (0x0AA4).
  EXPECT_EQ(rtp[0]->Payload.size(), 1436u);  // 8 + 4 + 128 + 1296
  EXPECT_EQ(rtp[1]->Payload.size(), 1436u);
  EXPECT_EQ(Bytes(rtp[1]->Payload.begin(), rtp[1]->Payload.begin() + 8),
            (Bytes{0, 0, 0x05, 0x10, 1, 255, 40, 30}));  // offset 1296
  EXPECT_EQ(Bytes(rtp[2]->Payload.begin() + 1, rtp[2]->Payload.begin() + 4),
            (Bytes{0, 0x0A, 0xA4}));
  for (size_t i = 0; i < rtp.size(); ++i) {
    EXPECT_EQ(rtp[i]->Marker, i + 1 == rtp.size());
    EXPECT_EQ(rtp[i]->Timestamp, 4242u);
    EXPECT_EQ(rtp[i]->Version, 2);
    if (i > 0) {
      EXPECT_EQ(rtp[i]->SequenceNumber, static_cast<uint16_t>(rtp[i - 1]->SequenceNumber + 1));
    }
  }
  auto depay = RTPDepay([&](const core::PacketPtr& q) { back.push_back(q); });
  for (const auto& q : rtp) depay(q);
  ASSERT_EQ(back.size(), 1u);
  // The result is compared with Transcode's output and not with `frame`: encoding again loses
  // detail, and the payloader is expected to send the picture as Transcode makes it.
  auto sent = Transcode(frame);
  ASSERT_TRUE(sent.ok());
  testing::Decoded a = testing::Decode(*sent), b = testing::Decode(back[0]->Payload);
  EXPECT_EQ(b.width, w);
  EXPECT_EQ(b.height, h);
  EXPECT_EQ(a.rgb, b.rgb);
}

}  // namespace
}  // namespace vidaro::mjpeg
