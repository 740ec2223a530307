#include "relay/pkg/mpegts/demuxer.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "relay/pkg/h264/annexb/annexb.h"

namespace vidaro::mpegts {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kVideoPid = 0x100;
constexpr uint16_t kAudioPid = 0x101;

// One transport packet: header, optional adaptation field length, payload, 0xFF stuffing.
Bytes TsPacket(uint16_t pid, bool start, const Bytes& payload) {
  Bytes b = {0x47, static_cast<uint8_t>((start ? 0x40 : 0) | pid >> 8), static_cast<uint8_t>(pid),
             0x10};
  b.insert(b.end(), payload.begin(), payload.end());
  b.resize(kPacketSize, 0xFF);
  return b;
}

// A PSI section after its pointer field; the CRC is not checked, so it is zero here.
Bytes Section(uint8_t table_id, const Bytes& body, uint8_t version = 0) {
  const size_t length = 5 + body.size() + 4;
  Bytes b = {0, table_id, static_cast<uint8_t>(0xB0 | length >> 8), static_cast<uint8_t>(length),
             0, 1, static_cast<uint8_t>(0xC1 | version << 1), 0, 0};
  b.insert(b.end(), body.begin(), body.end());
  b.insert(b.end(), 4, 0);
  return b;
}

Bytes Pat() { return Section(0, {0, 1, 0xE0 | kPmtPid >> 8, kPmtPid & 0xFF}); }

struct Entry {
  uint8_t type;
  uint16_t pid;
  Bytes descriptors;
};
Bytes Pmt(std::initializer_list<Entry> entries, uint8_t version = 0) {
  Bytes body = {0xE1, 0x00, 0xF0, 0x00};
  for (const Entry& e : entries) {
    body.insert(body.end(), {e.type, static_cast<uint8_t>(0xE0 | e.pid >> 8),
                             static_cast<uint8_t>(e.pid), 0xF0,
                             static_cast<uint8_t>(e.descriptors.size())});
    body.insert(body.end(), e.descriptors.begin(), e.descriptors.end());
  }
  return Section(2, body, version);
}

void Stamp(Bytes& b, uint8_t marker, uint64_t v) {
  b.insert(b.end(), {static_cast<uint8_t>(marker | (v >> 29 & 0x0E) | 1),
                     static_cast<uint8_t>(v >> 22), static_cast<uint8_t>(v >> 14 | 1),
                     static_cast<uint8_t>(v >> 7), static_cast<uint8_t>(v << 1 | 1)});
}

// A PES start: prefix, stream id, length (0: unknown), flags, PTS and maybe DTS, data.
Bytes Pes(uint8_t id, uint64_t pts, std::optional<uint64_t> dts, const Bytes& data,
          bool sized = false) {
  const uint8_t header = dts ? 10 : 5;
  const size_t length = sized ? 3 + header + data.size() : 0;
  Bytes b = {0, 0, 1, id, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x80,
             static_cast<uint8_t>(dts ? 0xC0 : 0x80), header};
  Stamp(b, dts ? 0x30 : 0x20, pts);
  if (dts) Stamp(b, 0x10, *dts);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

struct Feeder {
  Demuxer d;
  Packets out;
  Status Feed(const Bytes& ts) { return d.Feed(ts, out); }
};

const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};

TEST(Demuxer, MapThenVideoWithCompositionOffset) {
  Feeder r;
  ASSERT_TRUE(r.Feed(TsPacket(0, true, Pat())).ok());
  ASSERT_TRUE(r.Feed(TsPacket(kPmtPid, true, Pmt({{0x1B, kVideoPid, {}}, {0x0F, kAudioPid, {}}}))).ok());
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(r.out[0]->PayloadType, kMapPayloadType);
  EXPECT_EQ(r.out[0]->Payload, (Bytes{0x1B, 0x0F}));

  // The 33-bit stamps keep their low 32 bits; a unit ends when the next one starts.
  const uint64_t dts = (uint64_t{1} << 32) + 9000, pts = dts + 3003;
  ASSERT_TRUE(r.Feed(TsPacket(kVideoPid, true, Pes(0xE0, pts, dts, kIdr))).ok());
  ASSERT_TRUE(r.Feed(TsPacket(kVideoPid, false, {0x11, 0x22})).ok());
  EXPECT_EQ(r.out.size(), 1u);
  ASSERT_TRUE(r.Feed(TsPacket(kVideoPid, true, Pes(0xE0, pts + 3003, std::nullopt, kIdr))).ok());
  ASSERT_EQ(r.out.size(), 2u);
  const core::Packet& v = *r.out[1];
  EXPECT_EQ(v.PayloadType, kStreamTypeH264);
  EXPECT_EQ(v.Version, 0);
  EXPECT_EQ(v.Timestamp, 9000u);
  EXPECT_EQ(v.ExtensionProfile, 3003);
  // Both packets' bytes after the 19-byte PES header make one unit (the stream gives no
  // length), in AVCC form.
  const size_t unit = (184 - 19) + 184 - 4;
  ASSERT_EQ(v.Payload.size(), 4 + unit);
  EXPECT_EQ(annexb::ReadLength(v.Payload, 0), unit);
  EXPECT_EQ(v.Payload[4], 0x65);
}

// H.265 takes over the PID that carried H.264: the changed map is read and announced, and the
// units that follow are tagged with the new type; the same map again changes nothing.
TEST(Demuxer, ChangedMapIsReadAgain) {
  // A new version, and a second stream joined on whose map keeps the version (two files cat).
  for (uint8_t version : {1, 0}) {
    SCOPED_TRACE(version);
    Feeder r;
    ASSERT_TRUE(r.Feed(TsPacket(0, true, Pat())).ok());
    ASSERT_TRUE(r.Feed(TsPacket(kPmtPid, true, Pmt({{0x1B, kVideoPid, {}}}))).ok());
    ASSERT_TRUE(r.Feed(TsPacket(kVideoPid, true, Pes(0xE0, 1, std::nullopt, kIdr))).ok());
    ASSERT_TRUE(r.Feed(TsPacket(kPmtPid, true, Pmt({{0x1B, kVideoPid, {}}}))).ok());
    ASSERT_EQ(r.out.size(), 1u);
    ASSERT_TRUE(r.Feed(TsPacket(kPmtPid, true, Pmt({{0x24, kVideoPid, {}}}, version))).ok());
    ASSERT_EQ(r.out.size(), 2u);
    EXPECT_EQ(r.out[1]->PayloadType, kMapPayloadType);
    EXPECT_EQ(r.out[1]->Payload, Bytes{0x24});
    ASSERT_TRUE(r.Feed(TsPacket(kVideoPid, true, Pes(0xE0, 2, std::nullopt, kIdr))).ok());
    ASSERT_TRUE(r.Feed(TsPacket(kVideoPid, true, Pes(0xE0, 3, std::nullopt, kIdr))).ok());
    ASSERT_EQ(r.out.size(), 3u);
    EXPECT_EQ(r.out[2]->PayloadType, kStreamTypeH265);
    EXPECT_EQ(r.out[2]->Timestamp, 2u);
  }
}

TEST(Demuxer, SizedAudioEndsAtItsLength) {
  Feeder r;
  ASSERT_TRUE(r.Feed(TsPacket(0, true, Pat())).ok());
  ASSERT_TRUE(r.Feed(TsPacket(kPmtPid, true, Pmt({{0x0F, kAudioPid, {}}}))).ok());
  // One ADTS frame of 9 bytes (7 header + 2 data).
  const Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x3F, 0xFC, 0xAA, 0xBB};
  ASSERT_TRUE(r.Feed(TsPacket(kAudioPid, true, Pes(0xC0, 1234, std::nullopt, adts, true))).ok());
  ASSERT_EQ(r.out.size(), 2u);
  const core::Packet& a = *r.out[1];
  EXPECT_EQ(a.PayloadType, kStreamTypeAAC);
  EXPECT_EQ(a.Version, 2);
  EXPECT_TRUE(a.Marker);
  EXPECT_EQ(a.SequenceNumber, 1);
  EXPECT_EQ(a.Timestamp, 1234u);
  // RFC 3640: AU-headers-length 16 bits, then 13-bit size and 3-bit index, then the frame.
  EXPECT_EQ(Bytes(a.Payload.begin(), a.Payload.begin() + 4), (Bytes{0x00, 0x10, 0x00, 9 << 3}));
}

TEST(Demuxer, OpusNeedsItsRegistration) {
  const Bytes reg = {0x05, 0x04, 'O', 'p', 'u', 's'};
  // Control header 0x7FE0 (no trims, no extension), size 3, three bytes; twice.
  const Bytes two = {0x7F, 0xE0, 3, 1, 2, 3, 0x7F, 0xE0, 2, 4, 5};
  for (bool registered : {true, false}) {
    SCOPED_TRACE(registered);
    Feeder r;
    ASSERT_TRUE(r.Feed(TsPacket(0, true, Pat())).ok());
    ASSERT_TRUE(r.Feed(TsPacket(kPmtPid, true, Pmt({{0x06, kAudioPid, registered ? reg : Bytes{}}}))).ok());
    ASSERT_EQ(r.out.at(0)->Payload, Bytes{static_cast<uint8_t>(registered ? 0xEB : 0x06)});
    ASSERT_TRUE(r.Feed(TsPacket(kAudioPid, true, Pes(0xBD, 900, std::nullopt, two, true))).ok());
    if (!registered) {
      EXPECT_EQ(r.out.size(), 1u);
      continue;
    }
    ASSERT_EQ(r.out.size(), 3u);
    EXPECT_EQ(r.out[1]->Payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(r.out[2]->Payload, (Bytes{4, 5}));
    EXPECT_EQ(r.out[1]->Timestamp, 900u);
    EXPECT_EQ(r.out[2]->Timestamp, 2700u);
  }
}

TEST(Demuxer, ItemsPastTheirPacketAreSkipped) {
  {
    SCOPED_TRACE("PMT descriptors run past the packet");
    Feeder r;
    ASSERT_TRUE(r.Feed(TsPacket(0, true, Pat())).ok());
    Bytes pmt = Pmt({{0x1B, kVideoPid, {}}});
    pmt[pmt.size() - 5] = 0xFF;  // the entry's descriptor length
    ASSERT_TRUE(r.Feed(TsPacket(kPmtPid, true, pmt)).ok());
    EXPECT_FALSE(r.d.HasMap());
  }
  {
    SCOPED_TRACE("PES header longer than the packet");
    Feeder r;
    ASSERT_TRUE(r.Feed(TsPacket(0, true, Pat())).ok());
    ASSERT_TRUE(r.Feed(TsPacket(kPmtPid, true, Pmt({{0x1B, kVideoPid, {}}}))).ok());
    Bytes pes = Pes(0xE0, 1, std::nullopt, kIdr);
    pes[8] = 200;
    ASSERT_TRUE(r.Feed(TsPacket(kVideoPid, true, pes)).ok());
    ASSERT_TRUE(r.Feed(TsPacket(kVideoPid, false, kIdr)).ok());
    ASSERT_TRUE(r.Feed(TsPacket(kVideoPid, true, Pes(0xE0, 2, std::nullopt, kIdr))).ok());
    EXPECT_EQ(r.out.size(), 1u);  // the map only
  }
}

TEST(Demuxer, PacketHeaders) {
  struct Case {
    const char* name;
    Bytes ts;
    const char* error;  // nullptr: accepted
  };
  Bytes adaptation_only = TsPacket(kVideoPid, false, {183});
  adaptation_only[3] = 0x20;
  Bytes too_long = TsPacket(kVideoPid, false, {183});
  too_long[3] = 0x30;
  Bytes wrong_sync = TsPacket(0, true, Pat());
  wrong_sync[0] = 0x48;
  const Case kCases[] = {
      {"adaptation only", adaptation_only, nullptr},
      {"adaptation leaves no payload", too_long, "mpegts: wrong adaptation size"},
      {"sync", wrong_sync, "mpegts: wrong sync byte"},
      {"short", Bytes(100, 0x47), "mpegts: wrong sync byte"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Feeder r;
    Status st = r.Feed(c.ts);
    if (!c.error) {
      EXPECT_TRUE(st.ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace vidaro::mpegts
