/*
 * Checks the AAC code against frames built byte by byte: codec descriptions read from a config, an
 * ADTS header or an RTP payload, and the conversion between frames and packets. Adts makes the
 * input frames and Rtp wraps bytes in a packet. The pay and depay handlers deliver through
 * callbacks that append to local vectors, so a test calls them and then looks at what was
 * collected. The producer tests feed the same kind of frame through MemReader, which hands out a
 * few bytes at a time.
 */
#include "relay/pkg/aac/aac.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "relay/core/io.h"
#include "relay/core/node.h"
#include "relay/pkg/aac/producer.h"
#include "relay/pkg/magic/producers.h"

namespace vidaro::aac {
namespace {

using Bytes = std::vector<uint8_t>;

// An ADTS frame of `n` bytes (header included): AAC LC, 44100 Hz, 2 channels.
Bytes Adts(size_t n, uint8_t fill = 0xAB) {
  // n must be at least 7, since the header overwrites the first seven bytes, and at most 8191, the
  // largest length 13 bits hold. The length is spread over three bytes: for 20, b[3] adds nothing,
  // b[4] is 2 and the top three bits of b[5] are 4, which reads back as 2 * 8 + 4.
  Bytes b(n, fill);
  b[0] = 0xFF;
  // The lowest bit being set means that no CRC follows, so the audio starts at byte 7.
  b[1] = 0xF1;
  b[2] = 0x50;  // profile 1, index 4, private 0, channels high bit 0
  b[3] = static_cast<uint8_t>(0x80 | (n >> 11));
  b[4] = static_cast<uint8_t>(n >> 3);
  b[5] = static_cast<uint8_t>((n & 7) << 5 | 0x1F);
  b[6] = 0xFC;
  return b;
}

core::PacketPtr Rtp(Bytes payload) {
  auto p = std::make_shared<core::Packet>();
  p->Payload = std::move(payload);
  return p;
}

TEST(Aac, ConfigToCodec) {
  struct Case {
    const char* name;
    Bytes conf;
    const char* codec;
    uint32_t rate;
    uint8_t channels;
  };
  // A config starts with 5 bits of object type, 4 of rate index and 4 of channels: 0x12 0x10 is
  // 00010 0100 0010, so type 2, index 4, 2 channels. Type 31 is an escape that adds the next 6
  // bits to 32: 0xF8 0x26 gives 32 + 1 = 33, which is 21 in hexadecimal, as in AAC-21.
  const Case kCases[] = {
      {"lc_44100_stereo", {0x12, 0x10}, "MPEG4-GENERIC", 44100, 2},
      {"sbr_object_type_5", {0x2B, 0x92, 0x08, 0x00}, "AAC-5", 22050, 2},
      // frequency index 15: 24 bits of rate follow (12345 Hz), then one channel
      {"explicit_rate", {0x17, 0x80, 0x18, 0x1C, 0x88}, "MPEG4-GENERIC", 12345, 1},
      {"escape_object_type", {0xF8, 0x26, 0x40}, "AAC-21", 48000, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto codec = ConfigToCodec(c.conf);
    ASSERT_TRUE(codec);
    EXPECT_EQ(codec->Name, c.codec);
    EXPECT_EQ(codec->ClockRate, c.rate);
    EXPECT_EQ(codec->Channels, c.channels);
    EXPECT_EQ(codec->PayloadType, 255);
  }
  EXPECT_TRUE(ConfigToCodec(Bytes{0x12, 0x10})->FmtpLine.ends_with(";config=1210"));
  // One byte holds 8 of the 13 bits needed, so there is no codec to return.
  EXPECT_FALSE(ConfigToCodec(Bytes{0x12}));
  EXPECT_FALSE(ConfigToCodec(Bytes{}));
}

TEST(Aac, ADTSToCodecAndRTPToCodec) {
  Bytes f = Adts(20);
  auto c = ADTSToCodec(f);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "MPEG4-GENERIC");
  EXPECT_EQ(c->ClockRate, 44100u);
  EXPECT_EQ(c->Channels, 2);
  EXPECT_EQ(c->PayloadType, 0);
  EXPECT_EQ(c->FmtpLine, std::string(kFmtpPrefix) + "1210");
  // The first 7 bytes still announce a frame of 20, and give no codec.
  EXPECT_FALSE(ADTSToCodec(Bytes(f.begin(), f.begin() + 7)));

  // The ADTS header stays inside the RTP payload, so the same format line can be read back from
  // it.
  Bytes payload = ADTStoRTP(f);
  auto r = RTPToCodec(payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FmtpLine, c->FmtpLine);
  // Announced headers longer than the payload, or no room for the length at all.
  EXPECT_FALSE(RTPToCodec(Bytes{0x00, 0xFF, 1, 2}));
  EXPECT_FALSE(RTPToCodec(Bytes{0x00}));
}

TEST(Aac, ADTStoRTP) {
  Bytes in = Adts(200);
  Bytes second = Adts(180);
  in.insert(in.end(), second.begin(), second.end());
  Bytes out = ADTStoRTP(in);
  ASSERT_EQ(out.size(), 6 + 380u);
  // Two units need 2 * 16 = 32 bits of AU headers, hence 0x0020. Each header holds its size
  // shifted left by 3: 200 * 8 = 0x0640 and 180 * 8 = 0x05A0.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0x00, 0x20, 0x06, 0x40, 0x05, 0xA0}));
  EXPECT_EQ(Bytes(out.begin() + 6, out.end()), in);

  // A zero length ends the walk instead of looping; a frame claiming more than is left is
  // not described.
  Bytes zero = Adts(7 + 8);
  // The 13 length bits lie across these three bytes.
  zero[3] = zero[4] = zero[5] = 0;
  EXPECT_EQ(ADTStoRTP(zero), (Bytes{0, 0}));
  Bytes longer = Adts(100);
  longer.resize(50);
  EXPECT_EQ(ADTStoRTP(longer), (Bytes{0, 0}));
}

TEST(Aac, DepayTimestampsAndCutsADTSHeaders) {
  std::vector<core::PacketPtr> got;
  auto depay = RTPDepay([&](const core::PacketPtr& p) { got.push_back(p); });
  Bytes two = Adts(20, 1);
  Bytes b = Adts(30, 2);
  two.insert(two.end(), b.begin(), b.end());
  depay(Rtp(ADTStoRTP(two)));
  // A plain AU of 3 bytes behind one header.
  depay(Rtp({0x00, 0x10, 0x00, 0x18, 7, 8, 9}));
  ASSERT_EQ(got.size(), 3u);
  // A frame counts as 1024 samples, and the count runs on between packets: the third frame comes
  // from the second packet.
  EXPECT_EQ(got[0]->Timestamp, 1024u);
  EXPECT_EQ(got[1]->Timestamp, 2048u);
  EXPECT_EQ(got[2]->Timestamp, 3072u);
  EXPECT_EQ(got[0]->Version, 0);
  // 20 and 30 bytes less 7 of ADTS header leave 13 and 23.
  EXPECT_EQ(got[0]->Payload, Bytes(13, 1));
  EXPECT_EQ(got[1]->Payload, Bytes(23, 2));
  EXPECT_EQ(got[2]->Payload, (Bytes{7, 8, 9}));

  // Too short for what they claim: dropped without a frame.
  for (const Bytes& bad :
       {Bytes{}, Bytes{0x00}, Bytes{0x00, 0x10, 0x00}, Bytes{0x00, 0x10, 0x01, 0x00, 1}}) {
    // In turn: nothing, half a length field, an AU header cut after one byte, and a unit of 0x0100
    // >> 3 = 32 bytes of which one is present.
    depay(Rtp(bad));
  }
  EXPECT_EQ(got.size(), 3u);
  // A bare ADTS frame as the whole payload.
  depay(Rtp(Adts(12, 5)));
  // Taken as a header length, 0xFFF1 would run far past the payload. The sync bytes are recognised
  // instead, and 12 - 7 = 5 bytes of audio remain.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3]->Payload, Bytes(5, 5));
}

Bytes Hex(std::string_view s) {
  Bytes b;
  // An odd last digit is left out, and std::stoi throws on a pair such as "zz".
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return b;
}

// An ADTS header with protection_absent 0 is followed by a 2-byte CRC that is no audio.
TEST(Aac, DepayCutsTheCrcOfAnADTSHeader) {
  struct Case {
    const char* name;
    const char* frame;
    // Empty when no frame may come out.
    std::optional<const char*> want;
  };
  // The ADTS length covers the CRC: in the first row it is 1 * 8 + 7 = 15, made of 7 header bytes,
  // 2 of CRC and 6 of audio. Without a CRC it is 13. The last row has one byte where the CRC needs
  // two.
  const Case cases[] = {
      {"crc", "fff0508001fffcabcd21100500a01c", "21100500a01c"},
      {"no_crc", "fff1508001bffc21100500a01c", "21100500a01c"},
      {"mpeg2_crc", "fff8508001fffcabcd21100500a01c", "21100500a01c"},
      {"crc_without_room", "fff0508001fffcab", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = Hex(c.frame);
    std::vector<Bytes> got;
    auto depay = RTPDepay([&](const core::PacketPtr& p) { got.push_back(p->Payload); });
    depay(Rtp(frame));  // the bare frame as the payload
    // The size fills the upper 13 bits of the AU header, so size << 3 is split over two bytes: 15
    // gives 0x00 0x78.
    Bytes one_unit = {0x00, 0x10, static_cast<uint8_t>(frame.size() >> 5),
                      static_cast<uint8_t>(frame.size() << 3)};
    one_unit.insert(one_unit.end(), frame.begin(), frame.end());
    depay(Rtp(one_unit));  // behind its AU header
    if (!c.want) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // The same audio must come out twice, once for each way of packing the frame.
    EXPECT_EQ(got, (std::vector<Bytes>{Hex(*c.want), Hex(*c.want)}));
  }
}

TEST(Aac, PayThenDepayGivesTheFrame) {
  std::vector<core::PacketPtr> rtp, frames;
  auto depay = RTPDepay([&](const core::PacketPtr& p) { frames.push_back(p); });
  auto pay = RTPPay([&](const core::PacketPtr& p) { rtp.push_back(p); });
  // 8191 * 8 = 0xFFF8 still fits a 16-bit AU header, while 8192 needs a 14th bit and yields no
  // packet.
  for (size_t n : {1u, 300u, 8191u, 8192u}) {
    auto p = std::make_shared<core::Packet>();
    p->Version = 0;
    p->Timestamp = 99;
    p->Payload = Bytes(n, static_cast<uint8_t>(n));
    pay(p);
  }
  ASSERT_EQ(rtp.size(), 3u);  // 8192 bytes cannot be described by 13 bits
  // The cast keeps the comparison right when the first number is 65535 and the next wraps to 0.
  EXPECT_EQ(rtp[1]->SequenceNumber, static_cast<uint16_t>(rtp[0]->SequenceNumber + 1));
  for (const auto& p : rtp) {
    EXPECT_EQ(p->Version, 2);
    EXPECT_TRUE(p->Marker);
    EXPECT_EQ(p->Timestamp, 99u);
    depay(p);
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2]->Payload, Bytes(8191, static_cast<uint8_t>(8191)));
}

class MemReader : public core::Reader {
 public:
  explicit MemReader(Bytes b) : b_(std::move(b)) {}
  core::IoResult Read(core::MutableBytes dst) override {
    // The end is reported by a read of its own, after the last bytes were handed out.
    if (at_ == b_.size()) return {0, core::Eof()};
    // With at most 5 bytes a read, a 7-byte ADTS header takes at least two.
    size_t n = std::min({dst.size(), b_.size() - at_, size_t{5}});  // short reads on purpose
    std::copy_n(b_.begin() + static_cast<ptrdiff_t>(at_), n, dst.begin());
    at_ += n;
    return {n, {}};
  }

 private:
  Bytes b_;
  size_t at_ = 0;
};

TEST(Aac, ProducerSendsWholeFramesBehindOneAUHeader) {
  Bytes in = Adts(20, 1);
  Bytes b = Adts(33, 2);
  in.insert(in.end(), b.begin(), b.end());
  auto prod = Open(std::make_shared<MemReader>(in));
  ASSERT_TRUE(prod.ok());
  auto medias = (*prod)->GetMedias();
  ASSERT_EQ(medias.size(), 1u);
  auto track = (*prod)->GetTrack(medias[0], medias[0]->Codecs[0]);
  ASSERT_TRUE(track.ok());
  std::vector<core::PacketPtr> got;
  auto sender = core::NewSender(medias[0], medias[0]->Codecs[0]);
  // Handler and track are connected before Start, which runs until the input ends.
  sender->Handler = [&](const core::PacketPtr& p) { got.push_back(p); };
  sender->HandleRTP(**track);
  Status st = (*prod)->Start();
  // Reaching the end of the input comes back as an end-of-file status, not as success.
  EXPECT_TRUE(core::IsEof(st));
  sender->Close();
  // got is looked at only once Close and Wait have returned.
  sender->Wait();
  ASSERT_EQ(got.size(), 2u);
  Bytes want = {0x00, 0x10, 0x00, 20 * 8};
  want.insert(want.end(), in.begin(), in.begin() + 20);
  EXPECT_EQ(got[0]->Payload, want);
  EXPECT_EQ(got[1]->Payload.size(), 4 + 33u);
  // Counts the input bytes, 20 + 33, without the 4 bytes put before each frame.
  EXPECT_EQ((*prod)->Recv.load(), 53);

  // A zero frame length ends the read instead of spinning.
  Bytes zero = Adts(16);
  zero[3] = zero[4] = zero[5] = 0;
  auto bad = Open(std::make_shared<MemReader>(zero));
  ASSERT_TRUE(bad.ok());
  // Opening still succeeds; the failure shows up in Start.
  EXPECT_FALSE((*bad)->Start().ok());
}

TEST(Aac, FormatDetectionHandsADTSToTheProducer) {
  // No format is named here, so it has to be found from the bytes, again through short reads.
  auto prod = magic::Open(std::make_shared<MemReader>(Adts(20, 1)));
  ASSERT_TRUE(prod.ok()) << prod.error().text();
  auto medias = (*prod)->GetMedias();
  ASSERT_EQ(medias.size(), 1u);
  EXPECT_EQ(medias[0]->Codecs[0]->Name, "MPEG4-GENERIC");
}

}  // namespace
}  // namespace vidaro::aac
