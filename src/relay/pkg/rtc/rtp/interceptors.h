// What sits between a peer's plain RTP/RTCP and its SRTP: reports, NACKs, PLI and FIR.
#ifndef VIDARO_PKG_RTC_RTP_INTERCEPTORS_H_
#define VIDARO_PKG_RTC_RTP_INTERCEPTORS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "relay/pkg/rtc/rtp/nack.h"
#include "relay/pkg/rtc/rtp/reports.h"
#include "relay/pkg/rtc/rtp/rtcp.h"
#include "relay/pkg/rtc/rtp/rtp.h"

namespace vidaro::rtc {

// The default set between a peer's plain RTP/RTCP and its SRTP: sender and receiver reports,
// a NACK responder with a send history per local source, a NACK generator for remote
// sources, and picture-loss and FIR writing. Keeps no time of its own: the owner calls Tick
// when NextTick is due. One strand per peer.
class Interceptors {
 public:
  struct Options {
    uint32_t ssrc = 1;  // ours for reports and feedback when nothing is sent
    std::string cname = "vidaro";
    std::chrono::milliseconds report_interval{1000};
    std::chrono::milliseconds nack_interval{20};
    size_t history = 512;
    bool nack = true;
  };
  static constexpr size_t kMaxSources = 64;
  static constexpr uint32_t kDefaultClockRate = 90000;

  explicit Interceptors(Options options);

  void AddLocalStream(uint32_t ssrc, uint32_t clock_rate);
  void AddRemoteStream(uint32_t ssrc, uint32_t clock_rate);
  // A packet about to be protected and sent: counted for reports, kept for NACK answers.
  void OnSendRtp(std::span<const uint8_t> packet, SteadyTime now);
  // A packet received and unprotected; a source not announced counts at 90 kHz.
  void OnReceiveRtp(const rtp::Header& header, SteadyTime now);
  // Received RTCP: sender reports are kept for LSR/DLSR, NACKs answered from the history.
  // Gives the RTP packets to send again, as they were sent the first time.
  std::vector<std::vector<uint8_t>> OnReceiveRtcp(std::span<const rtcp::Packet> packets,
                                                  SteadyTime now);
  // The RTCP due by `now`: a report compound (SR or RR, SDES) each interval, NACKs more often
  // once RTP has been received.
  std::vector<std::vector<uint8_t>> Tick(SteadyTime now);
  SteadyTime NextTick() const;

  std::vector<uint8_t> PictureLossFor(uint32_t media_ssrc) const;
  std::vector<uint8_t> FullIntraFor(uint32_t media_ssrc);

 private:
  std::vector<uint8_t> Reports(SteadyTime now);

  Options options_;
  std::map<uint32_t, SenderStats> local_;
  std::map<uint32_t, ReceiverStats> remote_;
  NackResponder responder_;
  NackGenerator generator_;
  rtcp::FirWriter fir_;
  SteadyTime next_report_{};
  SteadyTime next_nack_{};
  bool receiving_ = false;  // RTP has come, so NACKs may be due
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_RTP_INTERCEPTORS_H_
