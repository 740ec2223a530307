/*
 * Checks how packets are classified by their leading bytes and length, then the RTP and RTCP
 * readers and writers, against bytes written by hand. Table tests loop over their rows under
 * SCOPED_TRACE, so a failure names its row. Marshalling and parsing back would miss a mistake made
 * alike in both directions, so other tests compare the output with literal bytes. Malformed input
 * is expected to come back as an error result. The tests share no mutable state, so their order
 * does not matter.
 */
#include "relay/pkg/rtc/rtp/rtp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "relay/pkg/rtc/demux.h"
#include "relay/pkg/rtc/rtp/rtcp.h"
#include "support/bytes.h"

namespace vidaro::rtc {
namespace {

using Bytes = std::vector<uint8_t>;
using tiltara::testing::Cat;

// Both the first byte and a minimum length decide the kind. The short rows sit one byte under a
// limit that the matching row just meets: 20 for STUN, 13 for DTLS, 12 for RTP and 8 for RTCP. RTP
// and RTCP share the first byte 0x80, so the second byte tells them apart: 200, 201 and 206 give
// RTCP, 96 and 224 give RTP.
TEST(Demux, FirstByteRanges) {
  struct Case {
    const char* name;
    Bytes head;
    size_t size;
    PacketKind want;
  } cases[] = {
      {"empty", {}, 0, PacketKind::kUnknown},
      {"stun", {0x00, 0x01}, 20, PacketKind::kStun},
      {"stun_short", {0x00, 0x01}, 19, PacketKind::kUnknown},
      {"zrtp", {0x10}, 20, PacketKind::kZrtp},
      {"dtls_handshake", {0x16, 0xFE, 0xFD}, 13, PacketKind::kDtls},
      {"dtls_short", {0x17, 0xFE, 0xFD}, 12, PacketKind::kUnknown},
      {"turn_channel", {0x40, 0x00}, 4, PacketKind::kTurnChannel},
      {"rtp", {0x80, 0x60}, 12, PacketKind::kRtp},
      // Payload type 96 with the marker set is byte 224: still RTP.
      {"rtp_marker", {0x80, 0xE0}, 12, PacketKind::kRtp},
      {"rtp_short", {0x80, 0x60}, 11, PacketKind::kUnknown},
      {"rtcp_sr", {0x80, 200}, 8, PacketKind::kRtcp},
      {"rtcp_psfb", {0x81, 206}, 12, PacketKind::kRtcp},
      {"rtcp_short", {0x80, 201}, 7, PacketKind::kUnknown},
      {"gap_80", {80}, 20, PacketKind::kUnknown},
      {"above_rtp", {0xC0}, 20, PacketKind::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes d = c.head;
    // Zero-fills up to the wanted size, so a row spells out just the bytes that decide its kind.
    d.resize(c.size);
    EXPECT_EQ(Classify(d), c.want);
  }
}

// Each row puts two bytes before the fixed part. In the first, 0x80 is version 2, 0x20 padding,
// 0x10 extension and the low four bits the CSRC count: 0xB1 is version 2 with padding, an
// extension and one CSRC. The oversized row holds 12 + kMaxPacketSize - 11 bytes, one more than
// the limit.
TEST(Rtp, ParseTable) {
  const Bytes fixed = {0x00, 0x05, 0, 0, 0x01, 0x00, 0xCA, 0xFE, 0xBA, 0xBE};  // seq, ts, ssrc
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    // One-byte form: the high half of the head is the id, the low half the length less one. 0x11
    // is id 1 with two bytes, 0x30 id 3 with one, and zero bytes between elements are skipped. In
    // element_overruns_block, 0x13 asks for four bytes where three are left.
    std::vector<rtp::Extension> extensions;
    // Holds the raw block when the profile is neither element form; foreign_profile expects its
    // four bytes here and no parsed elements.
    Bytes extension_payload;
    Bytes payload;
    // The count includes the count byte itself: a tail of CC 00 00 03 has 3 bytes of padding and
    // leaves CC as payload. Zero is therefore invalid, as is a count that reaches back into the
    // header.
    uint8_t padding;
  } cases[] = {
      {"plain", Cat({{0x80, 0x60}, fixed, {0xAA, 0xBB}}), true, {}, {}, {0xAA, 0xBB}, 0},
      {"csrc_one_byte_padding",
       Cat({{0xB1, 0xE0},
            fixed,
            {0x11, 0x22, 0x33, 0x44},
            {0xBE, 0xDE, 0x00, 0x02, 0x11, 0x01, 0x02, 0x00, 0x30, 0x07, 0x00, 0x00},
            {0xCC, 0x00, 0x00, 0x03}}),
       true,
       {{1, {0x01, 0x02}}, {3, {0x07}}},
       {},
       {0xCC},
       3},
      {"two_byte",
       Cat({{0x90, 0x60}, fixed, {0x10, 0x00, 0x00, 0x01, 0x05, 0x02, 0xAA, 0xBB}, {0xDD}}),
       true,
       {{5, {0xAA, 0xBB}}},
       {},
       {0xDD},
       0},
      {"two_byte_empty_element",
       Cat({{0x90, 0x60}, fixed, {0x10, 0x03, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00}}),
       true,
       {{9, {}}},
       {},
       {},
       0},
      // A non-zero byte with id 0 is no element: the block ends there.
      {"one_byte_id0_ends_block",
       Cat({{0x90, 0x60}, fixed, {0xBE, 0xDE, 0x00, 0x01, 0x11, 0x01, 0x02, 0x03}}),
       true,
       {{1, {0x01, 0x02}}},
       {},
       {},
       0},
      {"foreign_profile",
       Cat({{0x90, 0x60}, fixed, {0x12, 0x34, 0x00, 0x01, 1, 2, 3, 4}}),
       true,
       {},
       {1, 2, 3, 4},
       {},
       0},
      {"short", Bytes(11, 0x80), false, {}, {}, {}, 0},
      {"version_1", Cat({{0x40, 0x60}, fixed}), false, {}, {}, {}, 0},
      {"csrc_truncated", Cat({{0x82, 0x60}, fixed, {1, 2, 3, 4}}), false, {}, {}, {}, 0},
      {"extension_header_truncated",
       Cat({{0x90, 0x60}, fixed, {0xBE, 0xDE}}),
       false,
       {},
       {},
       {},
       0},
      {"extension_truncated",
       Cat({{0x90, 0x60}, fixed, {0xBE, 0xDE, 0x00, 0x02, 0x10, 0x01}}),
       false,
       {},
       {},
       {},
       0},
      {"element_overruns_block",
       Cat({{0x90, 0x60}, fixed, {0xBE, 0xDE, 0x00, 0x01, 0x13, 0x01, 0x02, 0x03}}),
       false,
       {},
       {},
       {},
       0},
      {"two_byte_element_overruns",
       Cat({{0x90, 0x60}, fixed, {0x10, 0x00, 0x00, 0x01, 0x05, 0x09, 0xAA, 0xBB}}),
       false,
       {},
       {},
       {},
       0},
      {"padding_zero", Cat({{0xA0, 0x60}, fixed, {0xAA, 0x00}}), false, {}, {}, {}, 0},
      {"padding_past_header", Cat({{0xA0, 0x60}, fixed, {0xAA, 0x04}}), false, {}, {}, {}, 0},
      {"oversized",
       Cat({{0x80, 0x60}, fixed, Bytes(rtp::kMaxPacketSize - 11, 0)}),
       false,
       {},
       {},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = rtp::Parse(c.in);
    ASSERT_EQ(p.ok(), c.ok);
    // A refused packet has no header to read, so the field checks below are for accepted rows.
    if (!c.ok) continue;
    EXPECT_EQ(p->header.sequence, 5);
    EXPECT_EQ(p->header.timestamp, 0x100u);
    EXPECT_EQ(p->header.ssrc, 0xCAFEBABEu);
    EXPECT_EQ(p->header.extensions, c.extensions);
    EXPECT_EQ(p->header.extension_payload, c.extension_payload);
    EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), c.payload);
    EXPECT_EQ(p->padding_size, c.padding);
  }
}

// The one-byte form holds ids 1 to 14 with 1 to 16 bytes of data. The first row sits on both upper
// limits; each other row breaks one limit, which moves the whole block to the two-byte form,
// including elements that would still have fitted.
TEST(Rtp, MarshalPicksTheExtensionForm) {
  struct Case {
    const char* name;
    std::vector<rtp::Extension> extensions;
    uint16_t profile;
  } cases[] = {
      {"one_byte", {{1, {0x01, 0x02}}, {14, Bytes(16, 7)}}, rtp::kOneByteProfile},
      {"id_above_14", {{1, {0x01}}, {20, {0x02}}}, rtp::kTwoByteProfile},
      {"seventeen_bytes", {{2, Bytes(17, 9)}}, rtp::kTwoByteProfile},
      {"empty_element", {{3, {}}}, rtp::kTwoByteProfile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtp::Header h;
    h.marker = true;
    h.payload_type = 111;
    h.sequence = 65535;
    h.timestamp = 0xDEADBEEF;
    h.ssrc = 42;
    h.csrc = {7, 8};
    for (const auto& x : c.extensions) ASSERT_TRUE(h.SetExtension(x.id, x.data).ok());
    const Bytes payload = {1, 2, 3};
    auto wire = rtp::Marshal(h, payload, 4);
    ASSERT_TRUE(wire.ok());
    // MarshalSize covers the header, CSRCs and extension block but not payload or padding. In the
    // one_byte row that is 12 + 8 + 4 + (3 + 17) = 44, and the packet is 44 + 3 + 4 = 51 bytes.
    EXPECT_EQ(wire->size(), h.MarshalSize() + payload.size() + 4);
    auto back = rtp::Parse(*wire);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->header.extension_profile, c.profile);
    EXPECT_EQ(back->header.extensions, c.extensions);
    EXPECT_EQ(back->header.csrc, h.csrc);
    EXPECT_TRUE(back->header.marker);
    EXPECT_EQ(back->header.payload_type, 111);
    EXPECT_EQ(Bytes(back->payload.begin(), back->payload.end()), payload);
    EXPECT_EQ(back->padding_size, 4);
  }
}

TEST(Rtp, OneByteFormOnTheWire) {
  rtp::Header h;
  h.payload_type = 96;
  h.sequence = 1;
  h.ssrc = 2;
  ASSERT_TRUE(h.SetExtension(1, Bytes{0xAB}).ok());
  ASSERT_TRUE(h.SetExtension(1, Bytes{0xCD, 0xEF}).ok());  // replaces, keeps one element
  auto wire = rtp::Marshal(h, {});
  ASSERT_TRUE(wire.ok());
  // 0x90 is version 2 with the extension bit. The element takes three bytes, 0x11 CD EF, so one
  // zero fills the word and the block length is 1. Had the first value stayed as well, the block
  // would need two words.
  const Bytes want = {0x90, 96, 0,    1,    0, 0, 0,    0,    0,    0,
                      0,    2,  0xBE, 0xDE, 0, 1, 0x11, 0xCD, 0xEF, 0};
  EXPECT_EQ(*wire, want);
}

TEST(Rtp, MarshalRefuses) {
  rtp::Header many;
  // The CSRC count has four bits on the wire, so 15 is the most a header can carry.
  many.csrc.assign(16, 1);
  EXPECT_FALSE(rtp::Marshal(many, {}).ok());
  rtp::Header h;
  // Id 0 marks padding inside an extension block, so it cannot name an element.
  EXPECT_FALSE(h.SetExtension(0, Bytes{1}).ok());
  // Even the two-byte form stores the length in one byte, which ends at 255.
  EXPECT_FALSE(h.SetExtension(1, Bytes(256, 0)).ok());
  rtp::Header foreign;
  foreign.extension = true;
  foreign.extension_profile = 0x1234;
  EXPECT_FALSE(foreign.SetExtension(1, Bytes{1}).ok());
  // The payload alone fills the limit, so the 12 header bytes push the packet over it.
  EXPECT_FALSE(rtp::Marshal(rtp::Header{}, Bytes(rtp::kMaxPacketSize, 0)).ok());
}

// The 16-bit number is extended by the shortest step from what came before: 1 is two ahead of
// 65535, giving 65537. The late 65533 must go back below the wrap and not jump to 65536 + 65533 =
// 131069.
TEST(Rtp, SequenceUnwrapsAcrossZero) {
  rtp::SequenceUnwrapper u;
  EXPECT_EQ(u.Unwrap(65534), 65534);
  EXPECT_EQ(u.Unwrap(65535), 65535);
  EXPECT_EQ(u.Unwrap(1), 65537);
  EXPECT_EQ(u.Unwrap(65533), 65533);  // late, from before the wrap
  EXPECT_EQ(u.Unwrap(2), 65538);
}

// A compound packet written by hand from the RFC layouts: RR, SDES CNAME, PLI, NACK.
const Bytes kCompound = {
    0x80, 201, 0, 1, 0x12, 0x34, 0x56, 0x78,                                          // RR
    0x81, 202, 0, 3, 0x12, 0x34, 0x56, 0x78, 1, 3, 'a', 'b', 'c',  0,    0,    0,     // SDES
    0x81, 206, 0, 2, 0,    0,    0,    1,    0, 0, 0,   2,                            // PLI
    0x81, 205, 0, 3, 0,    0,    0,    1,    0, 0, 0,   2,   0x00, 0x0A, 0x00, 0x05,  // NACK
};

// The RTCP length field counts 32-bit words less one, so the SDES length 3 means 16 bytes: header,
// SSRC, five bytes of CNAME item, the end byte and two of fill. Writing must restore that fill for
// the bytes to match.
TEST(Rtcp, ReadsAndWritesACompoundPacketByteForByte) {
  auto p = rtcp::Parse(kCompound);
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_EQ(p->size(), 4u);
  EXPECT_EQ(std::get<rtcp::ReceiverReport>((*p)[0]).ssrc, 0x12345678u);
  const auto& sdes = std::get<rtcp::SourceDescription>((*p)[1]);
  ASSERT_EQ(sdes.chunks.size(), 1u);
  EXPECT_EQ(sdes.chunks[0].items, (std::vector<rtcp::SdesItem>{{1, "abc"}}));
  EXPECT_EQ(std::get<rtcp::PictureLoss>((*p)[2]), (rtcp::PictureLoss{1, 2}));
  // The NACK holds PID 10 and mask 0x0005. Bit n stands for PID + n + 1, so bits 0 and 2 add 11
  // and 13.
  EXPECT_EQ(std::get<rtcp::Nack>((*p)[3]).lost, (std::vector<uint16_t>{10, 11, 13}));
  auto again = rtcp::Marshal(*p);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, kCompound);
}

TEST(Rtcp, RoundTripsEveryKind) {
  // The -3 is the cumulative loss, a signed 24-bit field, so reading it back needs sign extension.
  rtcp::ReportBlock block{0xAABBCCDD, 25, -3, 0x0001FFFF, 77, 0x11223344, 0x55667788};
  // The NACK list crosses the wrap: 0 and 1 fit in the mask of PID 65535, while 40 is 41 further
  // on and needs its own entry. Type 206 with format 15 is neither PLI nor FIR, so it must survive
  // as a RawPacket.
  const std::vector<rtcp::Packet> packets = {
      rtcp::SenderReport{1, 0x0102030405060708ull, 90000, 10, 1000, {block}, {9, 9, 9, 9}},
      rtcp::ReceiverReport{2, {block, block}, {}},
      rtcp::SourceDescription{{{3, {{1, "cname"}, {2, "name"}}}, {4, {}}}},
      rtcp::Goodbye{{5, 6}, "bye now"},
      rtcp::Nack{7, 8, {65535, 0, 1, 40}},
      rtcp::PictureLoss{9, 10},
      rtcp::FullIntraRequest{11, {{12, 3}, {13, 4}}},
      rtcp::RawPacket{206, 15, {'R', 'E', 'M', 'B', 1, 2, 3, 4}},
  };
  auto wire = rtcp::Marshal(packets);
  ASSERT_TRUE(wire.ok());
  auto back = rtcp::Parse(*wire);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // The NACK comes back in PID/BLP order; everything else exactly as written.
  auto want = packets;
  std::get<rtcp::Nack>(want[4]).lost = {65535, 0, 1, 40};
  EXPECT_EQ(*back, want);
}

TEST(Rtcp, RefusesMalformed) {
  // A valid packet used as filler, so that a row built on it fails for its other part: two stray
  // bytes after it, or a padded packet before it, since padding is accepted just on the last
  // packet of a compound.
  const Bytes rr = {0x80, 201, 0, 1, 0, 0, 0, 1};
  // Most rows have a length field that matches their size, so a later check must refuse them. The
  // sr_blocks_overrun row claims one report block, but its 24 bytes are used up by the SSRC and
  // sender info. The oversized row is consistent too: (0x0800 + 1) * 4 = 8196 bytes.
  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {
      {"empty", {}},
      {"short_header", {0x80, 201, 0}},
      {"version_1", {0x40, 201, 0, 1, 0, 0, 0, 1}},
      {"length_overruns", {0x80, 201, 0, 5, 0, 0, 0, 1}},
      {"trailing_bytes", Cat({rr, {0x80, 201}})},
      {"padding_not_last", Cat({{0xA0, 201, 0, 1, 0, 0, 0, 4}, rr})},
      {"padding_zero", {0xA0, 201, 0, 1, 0, 0, 0, 0}},
      {"padding_too_big", {0xA0, 201, 0, 1, 0, 0, 0, 9}},
      {"sr_blocks_overrun", Cat({{0x81, 200, 0, 6}, Bytes(24, 0)})},
      {"rr_no_ssrc", {0x80, 201, 0, 0}},
      {"sdes_without_end", {0x81, 202, 0, 1, 0, 0, 0, 1}},
      {"sdes_item_overruns", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'}},
      {"bye_reason_overruns", {0x81, 203, 0, 2, 0, 0, 0, 1, 5, 'a', 'b', 'c'}},
      {"nack_without_fci", {0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}},
      {"fir_half_entry", {0x84, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}},
      {"feedback_short", {0x81, 206, 0, 1, 0, 0, 0, 1}},
      {"oversized", Cat({{0x80, 204, 0x08, 0x00}, Bytes(8192, 0)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(rtcp::Parse(c.in).ok());
  }
}

TEST(Rtcp, MarshalRefusesWhatTheWireCannotHold) {
  rtcp::SenderReport sr;
  // The report count has five bits, so 31 blocks are the most one packet can hold.
  sr.reports.resize(32);
  rtcp::SourceDescription sdes{{{1, {{1, std::string(256, 'x')}}}}};
  // Item and reason lengths are one byte, so 256 characters do not fit. A NACK or FIR must carry
  // at least one entry, and a raw body must fill whole 32-bit words, which three bytes do not.
  const rtcp::Packet bad[] = {sr,
                              sdes,
                              rtcp::Nack{1, 2, {}},
                              rtcp::FullIntraRequest{1, {}},
                              rtcp::Goodbye{{}, std::string(256, 'x')},
                              rtcp::RawPacket{204, 0, {1, 2, 3}}};
  for (const auto& p : bad) {
    // The seed byte plays the part of earlier packets in the same buffer. With an empty start, a
    // rollback could not be told from clearing the buffer.
    std::vector<uint8_t> out = {0xEE};
    EXPECT_FALSE(rtcp::Append(p, out).ok());
    EXPECT_EQ(out, Bytes{0xEE});  // nothing half-written is left behind
  }
}

// A mask reaches 16 numbers past its PID. From 10 that ends at 26, so 27 starts a new entry and 28
// becomes its bit 0. The distance wraps, so 0 is bit 0 of PID 65535.
TEST(Rtcp, PacksNacksIntoPidAndBitmask) {
  const uint16_t lost[] = {10, 11, 13, 27, 28, 100, 65535, 0};
  const std::vector<std::pair<uint16_t, uint16_t>> want = {
      {10, 0x0005}, {27, 0x0001}, {100, 0}, {65535, 0x0001}};
  EXPECT_EQ(rtcp::PackNack(lost), want);
}

// Each media SSRC has its own counter starting at 0; the request for 6 in between must not disturb
// the count for 5, which goes on to 2.
TEST(Rtcp, FirSequenceAdvancesPerSource) {
  rtcp::FirWriter w(1);
  EXPECT_EQ(w.Next(5).entries[0].sequence, 0);
  EXPECT_EQ(w.Next(5).entries[0].sequence, 1);
  EXPECT_EQ(w.Next(6).entries[0].sequence, 0);
  auto fir = w.Next(5);
  EXPECT_EQ(fir.sender_ssrc, 1u);
  EXPECT_EQ(fir.entries[0], (rtcp::FirEntry{5, 2}));
}

}  // namespace
}  // namespace vidaro::rtc
