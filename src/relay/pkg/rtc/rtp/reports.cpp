// NTP time, and the receiver and sender statistics that reports are written from.
#include "relay/pkg/rtc/rtp/reports.h"

#include <algorithm>
#include <cmath>

namespace vidaro::rtc {

// Splits the system clock's time since 1970 into whole seconds and nanoseconds. The seconds are
// moved to the 1900 epoch and fill the high word; the rest becomes a fraction of 2^32. Half a
// second is 500000000 ns and gives 0x80000000. The shifted nanoseconds stay below 2^62, so the
// product fits 64 bits.
uint64_t NtpNow() {
  using namespace std::chrono;
  constexpr uint64_t kUnixToNtp = 2208988800ull;
  const auto since = system_clock::now().time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  const auto frac = duration_cast<nanoseconds>(since - secs).count();
  return ((static_cast<uint64_t>(secs.count()) + kUnixToNtp) << 32) |
         ((static_cast<uint64_t>(frac) << 32) / 1000000000ull);
}

void ReceiverStats::OnPacket(uint16_t sequence, uint32_t rtp_time, SteadyTime now) {
  const int64_t s = unwrap_.Unwrap(sequence);
  if (!started_) {
    started_ = true;
    // With base and highest both on the first packet, Report's `highest_ - base_ + 1` starts at
    // one expected packet.
    base_ = highest_ = s;
    epoch_ = now;
  }
  highest_ = std::max(highest_, s);
  // Repeats and late packets count too, so the loss worked out in Report can go negative.
  ++received_;
  // Interarrival jitter in RTP units: arrival and RTP times on one clock.
  const auto arrival = std::chrono::duration_cast<std::chrono::microseconds>(now - epoch_).count() *
                       static_cast<int64_t>(clock_rate_) / 1000000;
  const int64_t transit = arrival - static_cast<int64_t>(rtp_time);
  if (have_transit_) {
    // RTP times wrap at 32 bits; the difference of two transits is read modulo 2^32.
    const auto d = static_cast<int32_t>(static_cast<uint32_t>(transit - last_transit_));
    // A running mean that moves a sixteenth of the way to each new difference. At 90000 Hz, a
    // packet 1800 units later in RTP time that arrives 30 ms later (2700 units) has d = 900, which
    // lifts a jitter of 0 to 56.25.
    jitter_ += (std::abs(static_cast<double>(d)) - jitter_) / 16.0;
  }
  have_transit_ = true;
  last_transit_ = transit;
}

void ReceiverStats::OnSenderReport(uint64_t ntp_time, SteadyTime now) {
  // Keeps the middle 32 bits of the timestamp: 0x1111222233334444 becomes 0x22223333.
  last_sr_ = static_cast<uint32_t>(ntp_time >> 16);
  last_sr_at_ = now;
}

// Changes state: each call closes an interval, so a second call right after sees no new packets
// and reports a fraction of 0. Before the first packet only the SSRC is set.
rtcp::ReportBlock ReceiverStats::Report(SteadyTime now) {
  rtcp::ReportBlock b;
  b.ssrc = ssrc_;
  if (!started_) return b;
  const int64_t expected = highest_ - base_ + 1;
  const int64_t lost = expected - received_;
  const int64_t expected_interval = expected - expected_prior_;
  const int64_t received_interval = received_ - received_prior_;
  const int64_t lost_interval = expected_interval - received_interval;
  expected_prior_ = expected;
  received_prior_ = received_;
  // Loss in 1/256ths: 10 lost of 100 expected gives 2560 / 100 = 25. A total loss would give 256,
  // which a byte can't hold, hence the cap at 255. An interval with repeats outweighing losses
  // reports 0.
  b.fraction_lost =
      (expected_interval <= 0 || lost_interval <= 0)
          ? 0
          : static_cast<uint8_t>(std::min<int64_t>(255, (lost_interval << 8) / expected_interval));
  b.cumulative_lost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
  b.highest_sequence = static_cast<uint32_t>(highest_);
  b.jitter = static_cast<uint32_t>(jitter_);
  if (last_sr_ != 0) {
    b.last_sr = last_sr_;
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(now - last_sr_at_);
    // In units of 1/65536 s: 1.5 s becomes 98304.
    b.delay_since_last_sr = static_cast<uint32_t>(delay.count() * 65536 / 1000000);
  }
  return b;
}

void SenderStats::OnPacket(uint32_t rtp_time, size_t payload_size, SteadyTime now) {
  ++packets_;
  octets_ += static_cast<uint32_t>(payload_size);
  last_rtp_time_ = rtp_time;
  last_at_ = now;
}

// Means something only after an OnPacket, since the RTP time is extrapolated from the last packet:
// 20 ms later at 48000 Hz it is 960 units on. The unsigned sum wraps at 32 bits as RTP time does.
rtcp::SenderReport SenderStats::Report(uint64_t ntp_now, SteadyTime now) const {
  rtcp::SenderReport sr;
  sr.ssrc = ssrc_;
  sr.ntp_time = ntp_now;
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - last_at_).count();
  sr.rtp_time =
      last_rtp_time_ + static_cast<uint32_t>(since * static_cast<int64_t>(clock_rate_) / 1000000);
  sr.packet_count = packets_;
  sr.octet_count = octets_;
  return sr;
}

}  // namespace vidaro::rtc
