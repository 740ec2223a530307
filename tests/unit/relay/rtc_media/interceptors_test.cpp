#include "relay/pkg/rtc/rtp/interceptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "relay/pkg/rtc/rtp/nack.h"
#include "relay/pkg/rtc/rtp/reports.h"
#include "relay/pkg/rtc/rtp/rtp.h"

namespace vidaro::rtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes Packet(uint32_t ssrc, uint16_t seq) {
  rtp::Header h;
  h.payload_type = 96;
  h.sequence = seq;
  h.ssrc = ssrc;
  const uint8_t body[] = {static_cast<uint8_t>(seq), 0xAB};
  return *rtp::Marshal(h, body);
}

TEST(NackResponder, ResendsFromEachSourcesHistory) {
  NackResponder r(/*history=*/8);
  for (uint16_t seq = 65530; seq != 6; ++seq) r.OnSent(1, seq, Packet(1, seq));  // wraps at 0
  r.OnSent(2, 100, Packet(2, 100));
  struct Case {
    const char* name;
    rtcp::Nack nack;
    std::vector<uint16_t> resent;
  } cases[] = {
      {"kept_across_wrap", {9, 1, {65535, 0, 5}}, {65535, 0, 5}},
      // Eight slots: 65530..65533 have been overwritten by 2..5.
      {"overwritten", {9, 1, {65530, 65533, 65534}}, {65534}},
      {"never_sent", {9, 1, {6, 1000}}, {}},
      {"other_source", {9, 2, {100, 0}}, {100}},
      {"unknown_source", {9, 3, {0}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = r.OnNack(c.nack);
    std::vector<uint16_t> seqs;
    for (const auto& p : out) {
      auto parsed = rtp::Parse(p);
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(parsed->header.ssrc, c.nack.media_ssrc);
      EXPECT_EQ(p, Packet(c.nack.media_ssrc, parsed->header.sequence));  // the bytes as sent
      seqs.push_back(parsed->header.sequence);
    }
    EXPECT_EQ(seqs, c.resent);
  }
}

TEST(NackGenerator, AsksForGapsUntilTheyArriveOrTriesRunOut) {
  NackGenerator::Options o;
  o.max_tries = 2;
  o.retry_interval = 50ms;
  NackGenerator g(77, o);
  const auto t0 = std::chrono::steady_clock::now();
  for (uint16_t seq : {65533, 65534, 1, 2, 5}) g.OnReceived(4, seq);  // lost: 65535, 0, 3, 4
  auto first = g.Collect(t0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].sender_ssrc, 77u);
  EXPECT_EQ(first[0].media_ssrc, 4u);
  EXPECT_EQ(first[0].lost, (std::vector<uint16_t>{65535, 0, 3, 4}));
  g.OnReceived(4, 0);                         // a late packet is no longer asked for
  EXPECT_TRUE(g.Collect(t0 + 10ms).empty());  // within the retry interval
  auto second = g.Collect(t0 + 60ms);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].lost, (std::vector<uint16_t>{65535, 3, 4}));
  EXPECT_TRUE(g.Collect(t0 + 200ms).empty());  // two tries each, then given up
}

TEST(NackGenerator, AWideGapKeepsOnlyItsNewestPart) {
  NackGenerator::Options o;
  o.max_missing = 4;
  NackGenerator g(1, o);
  g.OnReceived(9, 100);
  g.OnReceived(9, 1100);
  g.OnReceived(9, 1101);  // the flow goes on from there: a loss, not a stray
  auto n = g.Collect(std::chrono::steady_clock::now());
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].lost, (std::vector<uint16_t>{1096, 1097, 1098, 1099}));
}

// One number far ahead of the flow (a sender's slip) is no loss of what lies between: nothing
// is asked for it, and the real flow's own losses behind it are still asked for.
TEST(NackGenerator, AStrayNumberAheadHidesNoLoss) {
  // The numbers from..to-1 (wrapping) but those skipped.
  auto run = [](int from, int to, std::vector<int> skip = {}) {
    std::vector<uint16_t> v;
    for (int q = from; q < to; ++q) {
      if (std::find(skip.begin(), skip.end(), q) == skip.end()) v.push_back(uint16_t(q));
    }
    return v;
  };
  auto join = [](std::vector<std::vector<uint16_t>> parts) {
    std::vector<uint16_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    std::vector<uint16_t> lost;
  };
  const Case cases[] = {
      {"a stray 900 ahead", join({run(10, 20), {920}, run(20, 40, {25, 31})}), {25, 31}},
      {"a stray across the wrap",
       join({run(65530, 65540), run(66440, 66441), run(65540, 65560, {65545})}),
       run(65545, 65546)},
      {"forty lost, then the flow", join({run(10, 20), run(60, 70)}), run(20, 60)},
      {"forty lost, the packet after them late", join({run(10, 20), {61, 60}, run(62, 70)}),
       run(20, 60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NackGenerator g(1);
    for (uint16_t q : c.seqs) g.OnReceived(9, q);
    auto n = g.Collect(std::chrono::steady_clock::now());
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].lost, c.lost);
  }
}

TEST(ReceiverStats, LossJitterAndLastSenderReport) {
  const auto t0 = std::chrono::steady_clock::now();
  ReceiverStats s(0x1234, 90000);
  // 65534, 65535 and 1 arrive; 0 and 2 are lost; packets 10 ms apart, RTP times in step.
  uint16_t seqs[] = {65534, 65535, 1, 3};
  int i = 0;
  for (uint16_t seq : seqs) {
    const int slot = static_cast<uint16_t>(seq - 65534);
    s.OnPacket(seq, static_cast<uint32_t>(slot * 900), t0 + 10ms * slot);
    ++i;
  }
  s.OnSenderReport(0x0000AAAABBBB0000ull, t0 + 50ms);
  auto b = s.Report(t0 + 50ms + 500ms);
  EXPECT_EQ(b.ssrc, 0x1234u);
  EXPECT_EQ(b.highest_sequence, 65536u + 3);  // one cycle
  EXPECT_EQ(b.cumulative_lost, 2);
  EXPECT_EQ(b.fraction_lost, 2 * 256 / 6);
  EXPECT_EQ(b.jitter, 0u);  // arrivals exactly in step with their RTP times
  EXPECT_EQ(b.last_sr, 0xAAAABBBBu);
  EXPECT_EQ(b.delay_since_last_sr, 65536u / 2);
  // The next interval counts from here: nothing new, nothing lost in it.
  s.OnPacket(4, 6 * 900, t0 + 60ms);
  auto next = s.Report(t0 + 70ms);
  EXPECT_EQ(next.fraction_lost, 0);
  EXPECT_EQ(next.cumulative_lost, 2);
}

TEST(ReceiverStats, JitterGrowsWithUnevenArrival) {
  const auto t0 = std::chrono::steady_clock::now();
  ReceiverStats s(1, 8000);
  s.OnPacket(1, 0, t0);
  s.OnPacket(2, 160, t0 + 40ms);               // 20 ms late: 160 units off
  EXPECT_EQ(s.Report(t0 + 40ms).jitter, 10u);  // 160 / 16
}

TEST(SenderStats, ReportCarriesTheRtpClockForward) {
  const auto t0 = std::chrono::steady_clock::now();
  SenderStats s(5, 90000);
  s.OnPacket(1000, 100, t0);
  s.OnPacket(1000, 50, t0);
  auto sr = s.Report(0x1122334455667788ull, t0 + 100ms);
  EXPECT_EQ(sr.ssrc, 5u);
  EXPECT_EQ(sr.ntp_time, 0x1122334455667788ull);
  EXPECT_EQ(sr.rtp_time, 1000u + 9000);
  EXPECT_EQ(sr.packet_count, 2u);
  EXPECT_EQ(sr.octet_count, 150u);
}

template <class T>
std::vector<T> All(const std::vector<std::vector<uint8_t>>& wires) {
  std::vector<T> out;
  for (const auto& w : wires) {
    auto packets = rtcp::Parse(w);
    EXPECT_TRUE(packets.ok());
    if (!packets.ok()) continue;
    for (const auto& p : *packets) {
      if (const T* t = std::get_if<T>(&p)) out.push_back(*t);
    }
  }
  return out;
}

TEST(Interceptors, LossIsReportedAskedForAndAnswered) {
  const auto t0 = std::chrono::steady_clock::now();
  Interceptors a({.ssrc = 1});
  Interceptors b({.ssrc = 2, .cname = "viewer"});
  a.AddLocalStream(100, 90000);
  b.AddRemoteStream(100, 90000);
  for (uint16_t seq = 1; seq <= 10; ++seq) {
    const Bytes p = Packet(100, seq);
    a.OnSendRtp(p, t0);
    if (seq == 4 || seq == 7) continue;  // lost on the way
    b.OnReceiveRtp(rtp::Parse(p)->header, t0);
  }
  // The receiver reports (RR: it sends nothing itself) and asks for what is missing.
  const auto from_b = b.Tick(t0);
  auto rr = All<rtcp::ReceiverReport>(from_b);
  ASSERT_EQ(rr.size(), 1u);
  EXPECT_EQ(rr[0].ssrc, 2u);
  ASSERT_EQ(rr[0].reports.size(), 1u);
  EXPECT_EQ(rr[0].reports[0].ssrc, 100u);
  EXPECT_EQ(rr[0].reports[0].cumulative_lost, 2);
  EXPECT_EQ(rr[0].reports[0].highest_sequence, 10u);
  auto sdes = All<rtcp::SourceDescription>(from_b);
  ASSERT_EQ(sdes.size(), 1u);
  EXPECT_EQ(sdes[0].chunks[0].items[0].text, "viewer");
  auto nacks = All<rtcp::Nack>(from_b);
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0], (rtcp::Nack{2, 100, {4, 7}}));
  // The sender answers from its history with the packets exactly as first sent.
  std::vector<rtcp::Packet> feedback(nacks.begin(), nacks.end());
  const auto resent = a.OnReceiveRtcp(feedback, t0);
  EXPECT_EQ(resent, (std::vector<Bytes>{Packet(100, 4), Packet(100, 7)}));
  for (const auto& p : resent) b.OnReceiveRtp(rtp::Parse(p)->header, t0);
  // Its own report is a sender report; the receiver's next report gives it back as LSR.
  auto sr = All<rtcp::SenderReport>(a.Tick(t0));
  ASSERT_EQ(sr.size(), 1u);
  EXPECT_EQ(sr[0].ssrc, 100u);
  EXPECT_EQ(sr[0].packet_count, 10u);
  std::vector<rtcp::Packet> report = {sr[0]};
  EXPECT_TRUE(b.OnReceiveRtcp(report, t0).empty());
  // Neither report nor NACK is due: the resends filled the gaps.
  EXPECT_TRUE(b.Tick(t0 + 500ms).empty());
  auto later = All<rtcp::ReceiverReport>(b.Tick(t0 + 1s));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].reports[0].last_sr, static_cast<uint32_t>(sr[0].ntp_time >> 16));
}

// A sender's timer wakes for its reports only; a receiver's also at the NACK cadence.
TEST(Interceptors, OnlyAReceiverTicksForNacks) {
  const auto t0 = std::chrono::steady_clock::now();
  Interceptors sender({.ssrc = 1});
  Interceptors receiver({.ssrc = 2});
  sender.AddLocalStream(100, 90000);
  receiver.AddRemoteStream(100, 90000);
  const Bytes p = Packet(100, 1);
  sender.OnSendRtp(p, t0);
  (void)sender.Tick(t0);
  (void)receiver.Tick(t0);
  EXPECT_EQ(receiver.NextTick(), t0 + 1s);  // announced, nothing received yet
  receiver.OnReceiveRtp(rtp::Parse(p)->header, t0);
  (void)receiver.Tick(t0 + 1s);
  EXPECT_EQ(sender.NextTick(), t0 + 1s);
  EXPECT_EQ(receiver.NextTick(), t0 + 1s + 20ms);
}

TEST(Interceptors, PictureLossAndFullIntraRequests) {
  Interceptors a({.ssrc = 7});
  auto pli = rtcp::Parse(a.PictureLossFor(100));
  ASSERT_TRUE(pli.ok());
  EXPECT_EQ(std::get<rtcp::PictureLoss>((*pli)[0]), (rtcp::PictureLoss{7, 100}));
  for (uint8_t want : {0, 1}) {
    auto fir = rtcp::Parse(a.FullIntraFor(100));
    ASSERT_TRUE(fir.ok());
    EXPECT_EQ(std::get<rtcp::FullIntraRequest>((*fir)[0]),
              (rtcp::FullIntraRequest{7, {{100, want}}}));
  }
}

}  // namespace
}  // namespace vidaro::rtc
