// H.264 and H.265 over RTP: payloaders, depacketisers and their wrappers, on crafted units.
#include <gtest/gtest.h>

#include <random>

#include "relay/pkg/h264/h264.h"
#include "relay/pkg/h264/rtp.h"
#include "relay/pkg/h265/h265.h"
#include "relay/pkg/h265/rtp.h"
#include "test_units.h"

namespace vidaro {
namespace {

using V = std::vector<uint8_t>;
using codecs_test::Unit;

// Collects what a handler chain sends.
struct Sink {
  std::vector<core::PacketPtr> got;
  // The handler points back at this Sink, which must therefore stay alive and in place for as long
  // as the chain is used.
  core::HandlerFunc Handler() {
    return [this](const core::PacketPtr& p) { got.push_back(p); };
  }
};

// Version keeps its default, which marks the packet as RTP; `Frame` is the counterpart for whole
// frames.
core::PacketPtr Rtp(V payload, bool marker, uint16_t seq, uint32_t ts = 1000) {
  auto p = std::make_shared<core::Packet>();
  p->Marker = marker;
  p->SequenceNumber = seq;
  p->Timestamp = ts;
  p->Payload = std::move(payload);
  return p;
}

// Version 0 marks a whole frame of length-prefixed units. The H.264 payloader passes other packets
// on as they are, and its depacketiser sets 0 on the frames it sends.
core::PacketPtr Frame(V avcc, uint32_t ts = 3000) {
  auto p = std::make_shared<core::Packet>();
  p->Version = 0;
  p->Timestamp = ts;
  p->Payload = std::move(avcc);
  return p;
}

TEST(H264Payloader, ParameterSetsInStapAAndFragments) {
  h264::Payloader pay;
  const V sps = Unit({0x67}, 20), pps = Unit({0x68}, 4), idr = Unit({0x65}, 3000);
  auto out = pay.Payload(1460, h264::JoinNALU({sps, pps, idr}));
  // One STAP-A of 1 + 2 + 20 + 2 + 4 = 29 bytes for the sets, then the IDR in three fragments. The
  // IDR's own header byte isn't sent, since the fragment headers carry its bits; the other 2999
  // bytes go as 1458, 1458 and 83, each behind 2 header bytes.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].size(), 29u);
  EXPECT_EQ(out[0][0], 0x78);
  const size_t sizes[] = {1460, 1460, 85};
  // The high bit marks the start and 0x40 the end; the low five bits are the unit type, 5.
  const uint8_t fu_headers[] = {0x85, 0x05, 0x45};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i + 1].size(), sizes[i]);
    EXPECT_EQ(out[i + 1][0], 0x7C);
    EXPECT_EQ(out[i + 1][1], fu_headers[i]);
  }
  // Parameter sets at the end of a frame go out before the next frame's first unit.
  EXPECT_TRUE(pay.Payload(1460, h264::JoinNALU({sps, pps})).empty());
  // The sets kept from the call before go first, as a STAP-A (0x78), and the access unit delimiter
  // (0x09) isn't sent. One payloader must therefore serve the whole stream.
  auto next = pay.Payload(1460, h264::JoinNALU({Unit({0x41}, 10), Unit({0x09}, 2)}));
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0][0], 0x78);
  EXPECT_EQ(next[1], Unit({0x41}, 10));
}

TEST(H265Payloader, AggregatesSmallUnitsAndFragmentsLargeOnes) {
  h265::Payloader pay;
  const V vps = Unit({0x40, 0x01}, 24), sps = Unit({0x42, 0x01}, 40), pps = Unit({0x44, 0x01}, 8);
  const V slice = Unit({0x02, 0x01}, 5000);
  auto out = pay.Payload(1460, h264::JoinNALU({vps, sps, pps, slice}));
  // The sets share one packet of 2 + 3 * 2 + 24 + 40 + 8 = 80 bytes, of type 48. The slice loses
  // its 2-byte header, and the remaining 4998 bytes go at up to 1457 a payload, in four fragments.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].size(), 80u);
  EXPECT_EQ(out[0][0] >> 1, 48);
  EXPECT_EQ(out[0][1], 0x01);
  // The third byte is the fragment header: 0x81 is the start bit with type 1, 0x41 the end bit
  // with type 1.
  EXPECT_EQ(out[1][2], 0x81);
  EXPECT_EQ(out[4][2], 0x41);
  // The fragment headers alone take 3 bytes, so a limit of 3 leaves no room for data and nothing
  // is sent.
  EXPECT_TRUE(pay.Payload(3, h264::JoinNALU({slice})).empty());
}

// Parameter sets whose STAP-A would pass the limit go in several STAP-As or alone; every
// payload keeps to the limit and the depacketiser gets the frame back whole.
TEST(H264Payloader, ParameterSetsOverTheLimitAreStillSent) {
  struct Case {
    const char* name;
    uint16_t limit;
    size_t sps, pps;
    std::vector<uint8_t> want_first_bytes;  // of the payloads before the slice's
  };
  // A STAP-A costs 1 byte plus 2 per unit. 40 and 20 take 65 and fit; 60 and 50 would take 115 and
  // are split. An SPS of 99 fits as a single unit but not in a STAP-A (102); one of 250 goes in
  // three fragments of at most 98 data bytes.
  const Case cases[] = {
      {"together", 100, 40, 20, {0x78}},
      {"stap_each", 100, 60, 50, {0x78, 0x78}},
      {"sps_alone_single", 100, 99, 10, {0x67, 0x78}},
      {"sps_alone_fragments", 100, 250, 10, {0x7C, 0x7C, 0x7C, 0x78}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const V frame =
        h264::JoinNALU({Unit({0x67}, c.sps), Unit({0x68}, c.pps), Unit({0x65}, 50)});
    h264::Payloader pay;
    auto out = pay.Payload(c.limit, frame);
    ASSERT_EQ(out.size(), c.want_first_bytes.size() + 1);
    for (size_t i = 0; i < c.want_first_bytes.size(); ++i) {
      EXPECT_EQ(out[i][0], c.want_first_bytes[i]) << i;
    }
    for (const V& p : out) EXPECT_LE(p.size(), c.limit);
    Sink sink;
    // The packet size counts the 12-byte RTP header, so 12 more gives the payloads the same limit
    // as in the direct call above.
    auto chain = h264::RTPPay(static_cast<uint16_t>(c.limit + 12),
                              h264::RTPDepay(core::Codec{}, sink.Handler()));
    chain(Frame(frame));
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0]->Payload, frame);
  }
}

// An aggregation packet's own 2-byte header counts against the limit.
TEST(H265Payloader, AggregationPacketsKeepToTheLimit) {
  struct Case {
    const char* name;
    uint16_t limit;
    std::vector<size_t> units;
    std::vector<size_t> want_sizes;
  };
  // The packet costs 2 bytes and each unit 2 more. 47 and 47 make exactly 100; 48 and 48 would
  // make 102, so both go as single units without that cost. In the two cases with limit 1460 the
  // last unit would bring the packet to 1462.
  const Case cases[] = {
      {"exactly_full", 100, {47, 47}, {100}},
      {"two_over", 100, {48, 48}, {48, 48}},
      {"third_unit_over", 1460, {24, 40, 1390}, {70, 1390}},
      {"parameter_sets_and_a_slice_two_over", 1460, {24, 40, 8, 1380}, {80, 1380}},
      {"single_at_the_limit", 100, {100}, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<V> units;
    for (size_t n : c.units) units.push_back(Unit({0x02, 0x01}, n));
    V frame;
    for (const V& u : units) {
      annexb::AppendLength(frame, u.size());
      frame.insert(frame.end(), u.begin(), u.end());
    }
    h265::Payloader pay;
    std::vector<size_t> sizes;
    for (const V& p : pay.Payload(c.limit, frame)) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.want_sizes);
  }
}

TEST(RTPPay, PayloadLimitFromPacketSize) {
  // A packet size of 0 selects the default payload limit of 1460; 1200 leaves 1188 after the 12
  // header bytes.
  for (auto [packet_size, limit] : {std::pair<uint16_t, size_t>{0, 1460}, {1200, 1188}}) {
    SCOPED_TRACE(packet_size);
    Sink sink;
    auto pay = h264::RTPPay(packet_size, sink.Handler());
    pay(Frame(h264::JoinNALU({Unit({0x65}, 5000)})));
    ASSERT_GT(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0]->Payload.size(), limit);
    EXPECT_EQ(sink.got[1]->SequenceNumber, static_cast<uint16_t>(sink.got[0]->SequenceNumber + 1));
    // A start in the lower half of the range leaves at least 32768 packets before the number
    // wraps.
    EXPECT_LE(sink.got[0]->SequenceNumber, 32767);
    EXPECT_TRUE(sink.got.back()->Marker);
    EXPECT_FALSE(sink.got[0]->Marker);
    EXPECT_EQ(sink.got[0]->Timestamp, 3000u);
    EXPECT_EQ(sink.got[0]->Version, 2);
  }
  Sink sink;  // RTP already: unchanged
  auto rtp = Rtp({0x41, 1}, true, 7);
  h264::RTPPay(0, sink.Handler())(rtp);
  ASSERT_EQ(sink.got.size(), 1u);
  // This compares pointers: the very packet is handed on, not a copy.
  EXPECT_EQ(sink.got[0], rtp);
}

// One STAP-A payload of the units, each behind its 2-byte size.
V StapA(const std::vector<V>& units) {
  V stap = {0x78};
  for (const V& u : units) {
    stap.push_back(static_cast<uint8_t>(u.size() >> 8));
    stap.push_back(static_cast<uint8_t>(u.size()));
    stap.insert(stap.end(), u.begin(), u.end());
  }
  return stap;
}

TEST(H264Depay, ParameterSetsWithMarkerJoinTheNextFrame) {
  Sink sink;
  auto depay = h264::RTPDepay(core::Codec{}, sink.Handler());
  const V sps = Unit({0x67}, 30), pps = Unit({0x68}, 8), idr = Unit({0x65}, 50);
  // A marker normally ends a frame, but a parameter set alone is no picture, so both sets wait for
  // the IDR. The frame takes its timestamp and sequence number from the IDR's packet.
  depay(Rtp(sps, true, 1));
  depay(Rtp(pps, true, 2));
  EXPECT_TRUE(sink.got.empty());
  depay(Rtp(idr, true, 3, 4242));
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0]->Payload, h264::JoinNALU({sps, pps, idr}));
  EXPECT_EQ(sink.got[0]->Version, 0);
  EXPECT_EQ(sink.got[0]->Timestamp, 4242u);
  EXPECT_EQ(sink.got[0]->SequenceNumber, 3);
}

TEST(H264Depay, FirstUnitRules) {
  const V sps = Unit({0x67}, 10), pps = Unit({0x68}, 4);
  core::Codec codec;
  codec.FmtpLine = h264::AVCCToCodec(h264::JoinNALU({sps, pps}))->FmtpLine;
  struct Case {
    const char* name;
    V payload;
    V want;  // empty: dropped
  };
  // The 150-byte slice makes the STAP-A 160 bytes long, past the 128 that the cases of
  // SmallMarkedStapAWithASliceIsAFrameAtOnce stay under, so larger aggregates are covered here.
  const V idr = Unit({0x65}, 20), sei = Unit({0x06}, 5), slice = Unit({0x41}, 150);
  const Case cases[] = {
      {"idr_gets_fmtp_sets", idr, h264::JoinNALU({sps, pps, idr})},
      {"sei_cut_off", StapA({sei, slice}), h264::JoinNALU({slice})},
      {"data_partition_dropped", Unit({0x02}, 9), {}},
      {"lone_sei_with_marker_dropped", sei, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    h264::RTPDepay(codec, sink.Handler())(Rtp(c.payload, true, 1));
    if (c.want.empty()) {
      EXPECT_TRUE(sink.got.empty());
    } else {
      ASSERT_EQ(sink.got.size(), 1u);
      EXPECT_EQ(sink.got[0]->Payload, c.want);
    }
  }
}

// A small marked STAP-A is a frame as soon as it holds a slice, whatever comes first in it
// (a camera's key frame at a low rate fits one packet); only sets and SEI wait for the slices.
TEST(H264Depay, SmallMarkedStapAWithASliceIsAFrameAtOnce) {
  const V sps = Unit({0x67}, 12), pps = Unit({0x68}, 4), sei = Unit({0x06}, 6),
          idr = Unit({0x65}, 40), p = Unit({0x41}, 9);
  struct Case {
    const char* name;
    V stap;
    V want;  // the frame it gives at once; empty: it waits for the P-slice after it
  };
  const Case cases[] = {
      {"sets_and_idr", StapA({sps, pps, idr}), h264::JoinNALU({sps, pps, idr})},
      {"sei_first", StapA({sei, sps, pps, idr}), h264::JoinNALU({sps, pps, idr})},
      {"sei_and_p_slice", StapA({sei, p}), h264::JoinNALU({p})},
      {"sets_around_sei", StapA({sps, sei, pps}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.stap.size(), 128u);
    Sink sink;
    auto depay = h264::RTPDepay(core::Codec{}, sink.Handler());
    depay(Rtp(c.stap, true, 1, 1000));
    if (!c.want.empty()) {
      ASSERT_EQ(sink.got.size(), 1u);
      EXPECT_EQ(sink.got[0]->Payload, c.want);
      EXPECT_EQ(sink.got[0]->Timestamp, 1000u);
    } else {
      EXPECT_TRUE(sink.got.empty());
    }
    // In the waiting case the held sets come out ahead of this slice and the SEI is gone. In the
    // others the slice is a frame of its own, which shows that nothing was left over from the
    // STAP-A.
    depay(Rtp(p, true, 2, 4000));
    ASSERT_EQ(sink.got.size(), c.want.empty() ? 1u : 2u);
    EXPECT_EQ(sink.got.back()->Payload,
              c.want.empty() ? h264::JoinNALU({sps, pps, p}) : h264::JoinNALU({p}));
  }
}

// The unit types of AVCC data, "7,8,5".
std::string Types(std::span<const uint8_t> avcc) {
  std::string types;
  // Returning true keeps the walk going. An empty unit is listed as type 0, so that its first byte
  // is never read.
  annexb::WalkAVCC(avcc, [&](std::span<const uint8_t> u) {
    types += (types.empty() ? "" : ",") + std::to_string(u.empty() ? 0 : u[0] & 0x1F);
    return true;
  });
  return types;
}

// What a gate let through: "seq:type/size" per RTP packet ("m" for the marker; a STAP-A's
// unit types in brackets after its type), "f:" and the unit types per whole frame.
std::string Passed(const std::vector<core::PacketPtr>& got) {
  std::string out;
  for (const auto& p : got) {
    if (!out.empty()) out += ' ';
    if (p->Version == 0) {
      out += "f:" + Types(p->Payload);
      continue;
    }
    const uint8_t t = p->Payload[0] & 0x1F;
    std::string inner;
    if (t == 24) {
      V avcc;
      for (size_t at = 1; at + 2 <= p->Payload.size();) {
        const size_t n = size_t{p->Payload[at]} << 8 | p->Payload[at + 1];
        // A size of zero or one that runs past the end stops the listing, so a malformed STAP-A
        // shows fewer types and is not read out of bounds.
        if (n == 0 || at + 2 + n > p->Payload.size()) break;
        annexb::AppendLength(avcc, n);
        avcc.insert(avcc.end(), p->Payload.begin() + static_cast<ptrdiff_t>(at + 2),
                    p->Payload.begin() + static_cast<ptrdiff_t>(at + 2 + n));
        at += 2 + n;
      }
      inner = "[" + Types(avcc) + "]";
    }
    out += std::to_string(p->SequenceNumber) + ":" + std::to_string(t) + inner + "/" +
           std::to_string(p->Payload.size()) + (p->Marker ? "m" : "");
  }
  return out;
}

// A consumer whose codec line has no parameter sets starts at the first slice of an IDR
// picture once it has an SPS and a PPS to give the player ahead of it, SPS first whatever
// packet brought them: a WebRTC pull's H.264 arrives with a profile-level-id only, mid-GOP,
// and some cameras send PPS, SPS and IDR each on its own or in one STAP-A in that order.
TEST(H264StartAtKeyframe, OpensAtAnIdrWithBothSets) {
  // Slices begin with first_mb_in_slice: 0x88 reads 0 (a picture's first slice), 0x08 reads 15.
  const V sps = Unit({0x67}, 10), sps2 = Unit({0x67}, 12), pps = Unit({0x68}, 4),
          sei = Unit({0x06}, 5), aud = Unit({0x09}, 2), idr = Unit({0x65, 0x88}, 30),
          idr_later = Unit({0x65, 0x08}, 30), p = Unit({0x41, 0x88}, 20);
  // Indicator, fragment header and one byte of data. `start_end` is 0x80 for a start, 0x40 for an
  // end and 0 for a middle. `first` matters in a start fragment, where the slice's
  // first_mb_in_slice is read from it.
  auto fu = [](uint8_t type, uint8_t start_end, uint8_t first = 0x88) {
    return V{0x7C, uint8_t(type | start_end), first};
  };
  auto f = [](std::initializer_list<h264::Bytes> units) { return Frame(h264::JoinNALU(units)); };
  // With both sets in the codec line the gate lets everything through from the first packet, even
  // a P-slice. `profile_only` has a format line too, but without sets, so the gate has to wait.
  core::Codec with_sets;
  with_sets.FmtpLine = h264::AVCCToCodec(h264::JoinNALU({sps, pps}))->FmtpLine;
  core::Codec profile_only;
  profile_only.FmtpLine = "packetization-mode=1;profile-level-id=42e01f";
  struct Case {
    const char* name;
    const core::Codec* codec;
    std::vector<core::PacketPtr> in;
    std::string want;
  };
  // Added sets take the two sequence numbers before the packet that opens the gate: with the IDR
  // at 13 they go out as 11 and 12, whatever numbers they came with. Later packets keep theirs. A
  // STAP-A holding both sets gets none added; if its PPS comes first, its units are only
  // reordered, so PPS, SPS and IDR stay at 51 bytes. One without a PPS is sent behind both sets if
  // a PPS came earlier. An empty `want` means that the gate never opened.
  const Case cases[] = {
      {"rtp_sps_pps_fragmented_idr",
       &profile_only,
       {Rtp(p, true, 1), Rtp(fu(1, 0x80), false, 2), Rtp(fu(1, 0x40), true, 3), Rtp(sps, false, 4),
        Rtp(pps, false, 5), Rtp(fu(5, 0x80), false, 6), Rtp(fu(5, 0x40), true, 7), Rtp(p, true, 8)},
       "4:7/10 5:8/4 6:28/3 7:28/3m 8:1/20m"},
      {"rtp_pps_before_sps",
       &profile_only,
       {Rtp(pps, true, 1), Rtp(sps, true, 2), Rtp(idr, true, 3), Rtp(p, true, 4)},
       "1:7/10 2:8/4 3:5/30m 4:1/20m"},
      {"rtp_sets_far_ahead",
       &profile_only,
       {Rtp(sps, true, 10), Rtp(pps, true, 11), Rtp(p, true, 12), Rtp(idr, true, 13)},
       "11:7/10 12:8/4 13:5/30m"},
      {"rtp_latest_sps",
       &profile_only,
       {Rtp(sps, true, 1), Rtp(pps, true, 2), Rtp(sps2, true, 3), Rtp(idr, true, 4)},
       "2:7/12 3:8/4 4:5/30m"},
      {"rtp_aud_and_sei_between",
       &profile_only,
       {Rtp(aud, false, 1), Rtp(sei, false, 2), Rtp(pps, false, 3), Rtp(sei, false, 4),
        Rtp(sps, false, 5), Rtp(aud, false, 6), Rtp(fu(5, 0x80), false, 7),
        Rtp(fu(5, 0x40), true, 8)},
       "5:7/10 6:8/4 7:28/3 8:28/3m"},
      {"rtp_stap_a_with_both",
       &profile_only,
       {Rtp(StapA({p, sps}), true, 1), Rtp(StapA({sei, sps, pps, idr}), true, 2), Rtp(p, true, 3)},
       "2:24[6,7,8,5]/58m 3:1/20m"},
      {"rtp_stap_a_pps_sps_idr",
       &profile_only,
       {Rtp(p, true, 1), Rtp(StapA({pps, sps, idr}), true, 2), Rtp(p, true, 3)},
       "2:24[7,8,5]/51m 3:1/20m"},
      {"rtp_stap_a_pps_sei_sps_idr",
       &profile_only,
       {Rtp(StapA({aud, pps, sei, sps, idr}), true, 2)},
       "2:24[9,7,8,6,5]/62m"},
      {"rtp_later_slice_of_an_idr_picture",
       &profile_only,
       {Rtp(sps, false, 1), Rtp(pps, false, 2), Rtp(idr_later, true, 3), Rtp(p, true, 4),
        Rtp(idr, false, 5), Rtp(idr_later, true, 6)},
       "3:7/10 4:8/4 5:5/30 6:5/30m"},
      {"rtp_later_slice_fragmented",
       &profile_only,
       {Rtp(StapA({sps, pps}), false, 1), Rtp(fu(5, 0x80, 0x08), false, 2),
        Rtp(fu(5, 0x40), true, 3), Rtp(StapA({sps, pps, idr_later}), true, 4),
        Rtp(fu(5, 0x80), false, 5), Rtp(fu(5, 0x40), true, 6)},
       "3:7/10 4:8/4 5:28/3 6:28/3m"},
      {"rtp_stap_a_sps_and_idr_only",
       &profile_only,
       {Rtp(StapA({sps, idr}), true, 1), Rtp(p, true, 2)},
       ""},
      {"rtp_stap_a_sps_and_idr_after_pps",
       &profile_only,
       {Rtp(pps, true, 1), Rtp(StapA({sps, idr}), true, 7)},
       "5:7/10 6:8/4 7:24[7,5]/45m"},
      {"rtp_idr_without_sets", &profile_only, {Rtp(idr, true, 1), Rtp(p, true, 2)}, ""},
      {"rtp_sets_but_no_idr_start",
       &profile_only,
       {Rtp(sps, false, 1), Rtp(pps, false, 2), Rtp(fu(5, 0), false, 3), Rtp(fu(5, 0x40), true, 4),
        Rtp(p, true, 5)},
       ""},
      {"whole_frames",
       &profile_only,
       {f({p}), f({aud, p, sps, pps}), f({aud, sei, sps, pps, idr}), f({p})},
       "f:9,6,7,8,5 f:1"},
      {"whole_frame_sps_and_idr_only", &profile_only, {f({sps, idr}), f({p})}, ""},
      {"whole_frame_pps_ahead", &profile_only, {f({pps}), f({sps, idr}), f({p})}, "f:7,8,5 f:1"},
      {"whole_frame_pps_sps_idr", &profile_only, {f({pps, sps, idr}), f({p})}, "f:7,8,5 f:1"},
      {"whole_frame_aud_sets_after",
       &profile_only,
       {f({sps}), f({aud, pps, sei, idr})},
       "f:9,7,8,6,5"},
      {"whole_frame_aud_no_sets", &profile_only, {f({sps, pps}), f({aud, idr})}, "f:9,7,8,5"},
      {"whole_frame_later_slice",
       &profile_only,
       {f({sps, pps, idr_later}), f({p}), f({idr, idr_later})},
       "f:7,8,5,5"},
      {"sets_in_the_codec_line",
       &with_sets,
       {Rtp(p, true, 1), Rtp(idr, true, 2)},
       "1:1/20m 2:5/30m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    auto gate = h264::StartAtKeyframe(*c.codec, sink.Handler());
    // One gate sees all packets of a case, since it remembers the sets, and whether it has opened,
    // from one packet to the next.
    for (const auto& pk : c.in) gate(pk);
    EXPECT_EQ(Passed(sink.got), c.want);
  }
}

// Units glued behind start codes are split; whole units (a long SPS among them) are kept.
TEST(H264Depay, LongParameterSetsAndGluedUnits) {
  const V sps = Unit({0x67}, 200), short_sps = Unit({0x67}, 20), pps = Unit({0x68}, 6),
          idr = Unit({0x65}, 120);
  // Start codes go only between units, since the first unit begins the payload. With two codes in
  // a row nothing lies between them, and that must not turn into an empty unit.
  auto glue = [](std::vector<V> units, int codes_between) {
    V out;
    for (size_t i = 0; i < units.size(); ++i) {
      for (int k = 0; i > 0 && k < codes_between; ++k) out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), units[i].begin(), units[i].end());
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<V, bool>> packets;  // payload, marker
    V want;
  };
  const V whole = h264::JoinNALU({sps, pps, idr});
  const Case cases[] = {
      {"long_sps_in_own_packets", {{sps, false}, {pps, false}, {idr, true}}, whole},
      {"glued_in_one_unit", {{glue({sps, pps, idr}, 1), true}}, whole},
      {"short_sps_glued",
       {{glue({short_sps, pps, idr}, 1), true}},
       h264::JoinNALU({short_sps, pps, idr})},
      {"doubled_start_codes", {{glue({sps, pps, idr}, 2), true}}, whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    auto depay = h264::RTPDepay(core::Codec{}, sink.Handler());
    uint16_t seq = 1;
    for (const auto& [payload, marker] : c.packets) depay(Rtp(payload, marker, seq++));
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0]->Payload, c.want);
  }
}

TEST(H264Depay, FragmentsAfterALossAreDiscarded) {
  Sink sink;
  auto depay = h264::RTPDepay(core::Codec{}, sink.Handler());
  // The indicator 0x7C carries the importance bits 0x60 for the rebuilt header: 0x60 | 5 = 0x65.
  // Fragment headers 0x85, 0x05 and 0x45 are start, middle and end.
  auto fu = [](uint8_t fu_header, uint8_t fill) { return V{0x7C, fu_header, fill, fill}; };
  depay(Rtp(fu(0x05, 1), false, 10));  // start lost
  depay(Rtp(fu(0x45, 1), true, 11));
  depay(Rtp(fu(0x85, 2), false, 20));  // middle lost (21)
  // 22 doesn't follow 20, so this end must not complete the unit begun there; otherwise a slice
  // with a hole would go out.
  depay(Rtp(fu(0x45, 2), true, 22));
  EXPECT_TRUE(sink.got.empty());
  // The same depacketiser has to recover at the next start fragment, without a reset.
  depay(Rtp(fu(0x85, 3), false, 30));
  depay(Rtp(fu(0x05, 4), false, 31));
  depay(Rtp(fu(0x45, 5), true, 32));
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0]->Payload, h264::JoinNALU({V{0x65, 3, 3, 4, 4, 5, 5}}));
}

TEST(H265Depay, FragmentsRebuildOneUnit) {
  Sink sink;
  auto depay = h265::RTPDepay(sink.Handler());
  // FU of an IDR_W_RADL (19) unit, layer 0, TID 1.
  auto fu = [](uint8_t fu_header, uint8_t fill) { return V{0x62, 0x01, fu_header, fill, fill}; };
  // 0x62 is type 49, a fragment; 0x93, 0x13 and 0x53 are start, middle and end of type 19. The
  // rebuilt unit has its type back in the first byte, 19 << 1 = 0x26, and keeps the second byte,
  // 0x01.
  depay(Rtp(fu(0x93, 1), false, 1));
  depay(Rtp(fu(0x13, 2), true, 2));  // marker on a middle fragment sends nothing
  depay(Rtp(fu(0x13, 3), false, 3));
  EXPECT_TRUE(sink.got.empty());
  depay(Rtp(fu(0x53, 4), true, 4));
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0]->Payload, h264::JoinNALU({V{0x26, 0x01, 1, 1, 2, 2, 3, 3, 4, 4}}));
}

TEST(H265Depay, ParameterSetsWaitAndLostStartsNeverGlue) {
  Sink sink;
  auto depay = h265::RTPDepay(sink.Handler());
  const V vps = Unit({0x40, 0x01}, 24), slice = Unit({0x02, 0x01}, 30);
  // The VPS is held although it is marked. It must survive the broken fragments that follow, and
  // none of their bytes may show up in the frame.
  depay(Rtp(vps, true, 1));
  EXPECT_TRUE(sink.got.empty());
  depay(Rtp({0x62, 0x01, 0x13, 9, 9}, false, 2));  // middle of a unit whose start was lost
  depay(Rtp({0x62, 0x01, 0x93, 7, 7}, false, 3));  // a start whose end never comes
  // Number 4 is missing. The slice is whole in itself, so it is sent, while the unit begun at 3 is
  // dropped.
  depay(Rtp(slice, true, 5));
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0]->Payload, h264::JoinNALU({vps, slice}));
  depay(Rtp({0x62, 0x01, 0x53, 8, 8}, true, 6));  // an end alone
  EXPECT_EQ(sink.got.size(), 1u);
  // Two bytes are just the H.265 unit header, with no data behind it.
  depay(Rtp({0x02, 0x01}, true, 7));  // too short
  EXPECT_EQ(sink.got.size(), 1u);
}

// Frames of random units through a packetiser and back.
template <class Pay, class Depay>
void RoundTrip(Pay pay, Depay depay, std::vector<V> frames) {
  Sink sink;
  // The chain is built from its end: the payloader feeds the depacketiser, which feeds the sink.
  // One chain serves all the frames, so state wrongly kept from one would spoil the next.
  auto chain = pay(1200, depay(sink.Handler()));
  for (const V& f : frames) chain(Frame(f));
  // A lost or split frame changes the count, and ASSERT stops here before the loop could index
  // past the end.
  ASSERT_EQ(sink.got.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(sink.got[i]->Payload, frames[i]);
}

TEST(RTP, PayThenDepayGivesBackTheFrames) {
  // The fixed seed, and `%` in place of a library distribution, give the same sizes on each
  // platform, so a failure can be repeated.
  std::mt19937 rng(7);
  auto sizes = [&](int n) {
    std::vector<size_t> s;
    // 1 to 6000 bytes against payloads of at most 1188 covers units from a bare H.264 header up to
    // six fragments.
    for (int i = 0; i < n; ++i) s.push_back(1 + rng() % 6000);
    return s;
  };
  std::vector<V> f264, f265;
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> a, b;
    uint8_t t = i % 5 == 0 ? 0x65 : 0x41;
    for (size_t n : sizes(1 + i % 4)) {
      auto u = Unit({t}, n);
      annexb::AppendLength(a, u.size());
      a.insert(a.end(), u.begin(), u.end());
      // One byte longer than the H.264 unit, since n can be 1 and an H.265 header takes 2 bytes.
      auto v = Unit({static_cast<uint8_t>(i % 5 == 0 ? 0x26 : 0x02), 0x01}, n + 1);
      annexb::AppendLength(b, v.size());
      b.insert(b.end(), v.begin(), v.end());
    }
    f264.push_back(a);
    f265.push_back(b);
  }
  // The empty codec has no parameter sets to put ahead of an IDR, so the frames can come back
  // exactly as they went in.
  RoundTrip(h264::RTPPay, [](core::HandlerFunc n) { return h264::RTPDepay({}, std::move(n)); },
            f264);
  RoundTrip(h265::RTPPay, h265::RTPDepay, f265);
}

}  // namespace
}  // namespace vidaro
