// The interceptors: report, NACK and FIR state per source, and what each tick writes.
#include "relay/pkg/rtc/rtp/interceptors.h"

#include <algorithm>

namespace vidaro::rtc {

// options_ is declared before the members built from it, so they read the moved-in values;
// reordering the fields would break that.
Interceptors::Interceptors(Options options)
    : options_(std::move(options)),
      responder_(options_.history),
      generator_(options_.ssrc),
      fir_(options_.ssrc) {}

void Interceptors::AddLocalStream(uint32_t ssrc, uint32_t clock_rate) {
  // The cap stops only new sources. A known SSRC is still replaced even when the map is full, and
  // its statistics start afresh.
  if (local_.size() >= kMaxSources && local_.count(ssrc) == 0) return;
  local_.insert_or_assign(ssrc, SenderStats(ssrc, clock_rate));
}

void Interceptors::AddRemoteStream(uint32_t ssrc, uint32_t clock_rate) {
  if (remote_.size() >= kMaxSources && remote_.count(ssrc) == 0) return;
  remote_.insert_or_assign(ssrc, ReceiverStats(ssrc, clock_rate));
}

void Interceptors::OnSendRtp(std::span<const uint8_t> packet, SteadyTime now) {
  auto p = rtp::Parse(packet);
  if (!p.ok()) return;
  const auto& h = p->header;
  auto it = local_.find(h.ssrc);
  if (it == local_.end()) {
    // A source beyond the cap is neither counted nor kept for NACK answers.
    if (local_.size() >= kMaxSources) return;
    it = local_.emplace(h.ssrc, SenderStats(h.ssrc, kDefaultClockRate)).first;
  }
  it->second.OnPacket(h.timestamp, p->payload.size(), now);
  if (options_.nack) responder_.OnSent(h.ssrc, h.sequence, packet);
}

void Interceptors::OnReceiveRtp(const rtp::Header& h, SteadyTime now) {
  auto it = remote_.find(h.ssrc);
  if (it == remote_.end()) {
    if (remote_.size() >= kMaxSources) return;
    it = remote_.emplace(h.ssrc, ReceiverStats(h.ssrc, kDefaultClockRate)).first;
  }
  it->second.OnPacket(h.sequence, h.timestamp, now);
  if (options_.nack) {
    generator_.OnReceived(h.ssrc, h.sequence);
    // Set only with NACKs on. Otherwise Tick would never move next_nack_, and NextTick would stay
    // in the past.
    receiving_ = true;
  }
}

std::vector<std::vector<uint8_t>> Interceptors::OnReceiveRtcp(std::span<const rtcp::Packet> packets,
                                                              SteadyTime now) {
  std::vector<std::vector<uint8_t>> resend;
  for (const auto& p : packets) {
    if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) {
      // A report for a source with no entry is passed over; it does not create one.
      if (auto it = remote_.find(sr->ssrc); it != remote_.end()) {
        it->second.OnSenderReport(sr->ntp_time, now);
      }
    } else if (const auto* nack = std::get_if<rtcp::Nack>(&p); nack && options_.nack) {
      auto again = responder_.OnNack(*nack);
      for (auto& a : again) resend.push_back(std::move(a));
    }
  }
  return resend;
}

std::vector<uint8_t> Interceptors::Reports(SteadyTime now) {
  std::vector<rtcp::ReportBlock> blocks;
  for (auto& [ssrc, stats] : remote_) {
    // The RTCP count field has five bits, so one report holds 31 blocks at most. The map is
    // ordered, so the lowest started SSRCs get them.
    if (stats.started() && blocks.size() < 31) blocks.push_back(stats.Report(now));
  }
  std::vector<rtcp::Packet> compound;
  uint32_t first_ssrc = options_.ssrc;
  const uint64_t ntp = NtpNow();
  for (auto& [ssrc, stats] : local_) {
    if (!stats.sent()) continue;
    auto sr = stats.Report(ntp, now);
    // With two local streams sent and three remote ones started, the first sender report carries
    // three blocks, the second none. With nothing sent, a receiver report under our own SSRC
    // carries them instead.
    if (compound.empty()) {
      sr.reports = std::move(blocks);  // the blocks ride on the first sender report
      blocks.clear();
      first_ssrc = ssrc;
    }
    compound.push_back(std::move(sr));
  }
  if (compound.empty()) {
    if (blocks.empty()) return {};
    compound.push_back(rtcp::ReceiverReport{options_.ssrc, std::move(blocks), {}});
  }
  // The description names the SSRC of the compound's first report.
  compound.push_back(rtcp::SourceDescription{{{first_ssrc, {{1, options_.cname}}}}});
  auto wire = rtcp::Marshal(compound);
  return wire.ok() ? std::move(*wire) : std::vector<uint8_t>{};
}

std::vector<std::vector<uint8_t>> Interceptors::Tick(SteadyTime now) {
  std::vector<std::vector<uint8_t>> out;
  if (now >= next_report_) {
    // Counted from `now`, not from the missed due time: a tick due at 1000 ms but made at 1300
    // sets the next to 2300, with no burst to catch up. It moves even when there is nothing to
    // report.
    next_report_ = now + options_.report_interval;
    if (auto r = Reports(now); !r.empty()) out.push_back(std::move(r));
  }
  if (options_.nack && now >= next_nack_) {
    next_nack_ = now + options_.nack_interval;
    // Collect counts these numbers as asked for, even if writing the NACK then fails.
    for (const auto& n : generator_.Collect(now)) {
      std::vector<uint8_t> wire;
      if (rtcp::Append(n, wire).ok()) out.push_back(std::move(wire));
    }
  }
  return out;
}

SteadyTime Interceptors::NextTick() const {
  // A peer that only sends has nothing to ask for: it wakes for its reports alone.
  return receiving_ ? std::min(next_report_, next_nack_) : next_report_;
}

// The caller must send the bytes itself, as Tick does not; a failed write is not reported.
std::vector<uint8_t> Interceptors::PictureLossFor(uint32_t media_ssrc) const {
  std::vector<uint8_t> wire;
  (void)rtcp::Append(rtcp::PictureLoss{options_.ssrc, media_ssrc}, wire);
  return wire;
}

std::vector<uint8_t> Interceptors::FullIntraFor(uint32_t media_ssrc) {
  std::vector<uint8_t> wire;
  (void)rtcp::Append(fir_.Next(media_ssrc), wire);
  return wire;
}

}  // namespace vidaro::rtc
