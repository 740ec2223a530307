#include "relay/pkg/mjpeg/jpeg.h"

#include <gtest/gtest.h>

#include "jpeg_fixture.h"

namespace vidaro::mjpeg {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Jpeg, TranscodeFitsRtpSizes) {
  struct Case {
    int w, h, want_w, want_h;
  };
  for (Case c : {Case{1282, 720, 1280, 720}, Case{4000, 3000, 2040, 2040}, Case{100, 60, 96, 56}}) {
    SCOPED_TRACE(c.w);
    auto out = Transcode(testing::Jpeg(testing::Pattern(c.w, c.h), c.w, c.h));
    ASSERT_TRUE(out.ok());
    testing::Decoded d = testing::Decode(*out);
    EXPECT_EQ(d.width, c.want_w);
    EXPECT_EQ(d.height, c.want_h);
  }
  // A greyscale picture is cropped too, and a non-picture is an error.
  auto grey = Transcode(testing::Jpeg(testing::Pattern(20, 20), 20, 20, TJSAMP_GRAY));
  ASSERT_TRUE(grey.ok());
  EXPECT_EQ(testing::Decode(*grey).width, 16);
  EXPECT_FALSE(Transcode(Bytes{0xFF, 0xD8, 0xFF}).ok());
}

// libjpeg-turbo's picture made into an AVI1 frame: APP0 says "AVI1" and no DHT is kept.
Bytes Avi1(const Bytes& jfif) {
  Bytes out(jfif.begin(), jfif.begin() + 2);
  for (size_t i = 2; i + 4 <= jfif.size();) {
    const size_t len = size_t{jfif[i + 2]} << 8 | jfif[i + 3];
    const uint8_t marker = jfif[i + 1];
    if (marker == 0xDA) {
      out.insert(out.end(), jfif.begin() + static_cast<ptrdiff_t>(i), jfif.end());
      break;
    }
    if (marker != 0xC4) {
      out.insert(out.end(), jfif.begin() + static_cast<ptrdiff_t>(i),
                 jfif.begin() + static_cast<ptrdiff_t>(i + 2 + len));
    }
    i += 2 + len;
  }
  std::copy_n("AVI1", 4, out.begin() + 6);
  return out;
}

TEST(Jpeg, FixJPEG) {
  const Bytes jfif = testing::Jpeg(testing::Pattern(64, 48), 64, 48);
  EXPECT_EQ(FixJPEG(jfif), jfif);
  const Bytes avi = Avi1(jfif);
  const Bytes fixed = FixJPEG(avi);
  EXPECT_EQ(fixed.size(), avi.size() + 432);
  EXPECT_EQ(testing::Decode(fixed).rgb, testing::Decode(jfif).rgb);
  EXPECT_EQ(InjectDHT(jfif), jfif);  // already has tables

  // Too short, not a JPEG, or DQT right after SOI: unchanged.
  for (const Bytes& b :
       {Bytes{0xFF, 0xD8}, Bytes(20, 0), Bytes{0xFF, 0xD8, 0xFF, 0xDB, 0, 0, 0, 0, 0, 0, 0}}) {
    EXPECT_EQ(FixJPEG(b), b);
  }
  // Another kind is encoded again; a broken one comes back as it was.
  Bytes other = jfif;
  std::copy_n("ABCD", 4, other.begin() + 6);
  EXPECT_EQ(testing::Decode(FixJPEG(other)).width, 64);
  Bytes broken(other.begin(), other.begin() + 40);
  EXPECT_EQ(FixJPEG(broken), broken);
}

// Sides come from the header and are checked before any decoding, whoever decodes.
TEST(Jpeg, SizeIsCheckedFromTheHeader) {
  struct Case {
    const char* name;
    Bytes jpeg;
    const char* error;  // prefix; nullptr: accepted
  };
  const Case kCases[] = {
      {"real picture", testing::Jpeg(testing::Pattern(320, 240), 320, 240), nullptr},
      {"large flat picture", testing::Jpeg(Bytes(size_t{4096} * 2160 * 3, 90), 4096, 2160), nullptr},
      {"bomb", testing::Claiming(8000, 8000), "jpeg: 8000x8000 picture in "},
      {"past the limit", testing::Claiming(65000, 65000), "jpeg: picture too large: 65000x65000"},
      {"no height", testing::Claiming(16, 0), "jpeg: "},
      {"not a picture", Bytes{0xFF, 0xD8, 0xFF}, "jpeg: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto size = CheckSize(c.jpeg);
    if (!c.error) {
      EXPECT_TRUE(size.ok()) << size.error().text();
      continue;
    }
    ASSERT_FALSE(size.ok());
    EXPECT_TRUE(size.error().text().starts_with(c.error)) << size.error().text();
  }
  // Re-encoding and repair refuse the bomb through the same check, before decoding.
  const Bytes bomb = testing::Claiming(8000, 8000);
  auto re = Transcode(bomb);
  ASSERT_FALSE(re.ok());
  EXPECT_TRUE(re.error().text().starts_with("jpeg: 8000x8000 picture in ")) << re.error().text();
  Bytes other_kind = bomb;
  std::copy_n("ABCD", 4, other_kind.begin() + 6);
  EXPECT_EQ(FixJPEG(other_kind), other_kind);
}

TEST(Jpeg, EncoderSkipsOnlyBlankPictures) {
  core::Codec codec;
  codec.Name = "RAW";
  codec.FmtpLine = "width=16;height=16;colorspace=420jpeg";
  int sent = 0;
  auto enc = Encoder(codec, 5, [&](const core::PacketPtr& p) {
    EXPECT_EQ(testing::Decode(p->Payload).width, 16);
    ++sent;
  });
  ASSERT_TRUE(enc);
  auto frame = [](bool blank) {
    auto p = std::make_shared<core::Packet>();
    p->Payload = Bytes(16 * 16 * 3 / 2, 128);
    if (!blank) p->Payload[5] = 0;
    return p;
  };
  enc(frame(true));
  enc(frame(false));
  for (int i = 0; i < 6; ++i) enc(frame(true));
  EXPECT_EQ(sent, 1 + 2);  // five blanks skipped in all
  auto short_frame = std::make_shared<core::Packet>();
  short_frame->Payload = Bytes(10);
  enc(short_frame);
  EXPECT_EQ(sent, 3);

  // Odd sides keep their last column and row.
  for (const char* cs : {"420jpeg", "422", "444", "mono"}) {
    SCOPED_TRACE(cs);
    codec.FmtpLine = std::string("width=15;height=9;colorspace=") + cs;
    Bytes out;
    auto e = Encoder(codec, 0, [&](const core::PacketPtr& p) { out = p->Payload; });
    auto p = std::make_shared<core::Packet>();
    p->Payload = Bytes(static_cast<size_t>(y4m::GetSize(codec.FmtpLine)), 90);
    e(p);
    const auto d = testing::Decode(out);
    EXPECT_EQ(d.width, 15);
    EXPECT_EQ(d.height, 9);
  }
  codec.FmtpLine = "width=16;height=16;colorspace=411";
  EXPECT_FALSE(Encoder(codec, 0, [](const core::PacketPtr&) {}));
}

}  // namespace
}  // namespace vidaro::mjpeg
