// What RTCP reports are made of: receiver statistics per remote source, sender ones per local.
#ifndef VIDARO_PKG_RTC_RTP_REPORTS_H_
#define VIDARO_PKG_RTC_RTP_REPORTS_H_

#include <chrono>
#include <cstdint>

#include "relay/pkg/rtc/rtp/rtcp.h"
#include "relay/pkg/rtc/rtp/rtp.h"

namespace vidaro::rtc {

using SteadyTime = std::chrono::steady_clock::time_point;

// The wall clock as a 64-bit NTP timestamp (seconds since 1900 in the high word).
uint64_t NtpNow();

// What a receiver keeps of one remote source to write its report block (RFC 3550 A.3, A.8).
class ReceiverStats {
 public:
  ReceiverStats(uint32_t ssrc, uint32_t clock_rate) : ssrc_(ssrc), clock_rate_(clock_rate) {}
  void OnPacket(uint16_t sequence, uint32_t rtp_time, SteadyTime now);
  // A sender report of this source arrived: its time goes back in LSR/DLSR.
  void OnSenderReport(uint64_t ntp_time, SteadyTime now);
  // The block for the next report; the interval's counts start again.
  rtcp::ReportBlock Report(SteadyTime now);
  bool started() const { return started_; }

 private:
  uint32_t ssrc_;
  uint32_t clock_rate_;
  bool started_ = false;
  rtp::SequenceUnwrapper unwrap_;
  int64_t base_ = 0;
  int64_t highest_ = 0;
  int64_t received_ = 0;
  int64_t expected_prior_ = 0;
  int64_t received_prior_ = 0;
  double jitter_ = 0;
  bool have_transit_ = false;
  int64_t last_transit_ = 0;
  SteadyTime epoch_{};
  uint32_t last_sr_ = 0;
  SteadyTime last_sr_at_{};
};

// What a sender keeps of one local source to write its sender report.
class SenderStats {
 public:
  SenderStats(uint32_t ssrc, uint32_t clock_rate) : ssrc_(ssrc), clock_rate_(clock_rate) {}
  void OnPacket(uint32_t rtp_time, size_t payload_size, SteadyTime now);
  bool sent() const { return packets_ != 0; }
  // The RTP time is carried forward from the last packet sent to `now`.
  rtcp::SenderReport Report(uint64_t ntp_now, SteadyTime now) const;

 private:
  uint32_t ssrc_;
  uint32_t clock_rate_;
  uint32_t packets_ = 0;
  uint32_t octets_ = 0;
  uint32_t last_rtp_time_ = 0;
  SteadyTime last_at_{};
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_RTP_REPORTS_H_
