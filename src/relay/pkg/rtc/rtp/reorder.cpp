// Packets of one source back in sequence order: the gaps, what waits behind them, strays and
// restarts.
#include "relay/pkg/rtc/rtp/reorder.h"

#include <algorithm>

namespace vidaro::rtc::rtp {
namespace {

// Within this of the flow (behind next_, or ahead of the newest held) a packet is taken as it
// comes; farther off it waits on probation. Longer losses are still followed: the packet after
// one is believed as soon as the next one comes, and nothing is lost meanwhile.
constexpr int64_t kNear = 16;
// Ahead by more than this is no loss but a new run of numbers.
constexpr int64_t kLossDistance = 3000;
// A far run is believed from this many packets (the one that starts it and one more).
constexpr size_t kProbation = 2;

}  // namespace

int64_t Reorder::Unwrap(uint16_t seq) const {
  // Relative to the next number to go out, which stays put while a gap waits.
  const auto delta =
      static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(next_)));
  return next_ + delta;
}

bool Reorder::Near(int64_t u) const {
  const int64_t front = held_.empty() ? next_ : std::max(next_, held_.rbegin()->first);
  return u >= next_ - kNear && u <= front + kNear;
}

void Reorder::Push(uint16_t seq, std::span<const uint8_t> packet, Time now, const Out& out) {
  if (!started_) {
    started_ = true;
    next_ = seq;
  }
  const int64_t u = Unwrap(seq);
  if (!Near(u)) return Probe(seq, packet, now, out);
  last_near_ = now;
  if (!probe_.empty()) {
    if (now - probe_last_ >= options_.max_wait) {
      DropProbe();  // the flow went on and the far run did not: a stray
    } else if (Near(ProbeStart())) {
      TakeProbe(out);  // the flow caught up with a loss before the packet after it came
    }
  }
  if (u < next_) {
    ++dropped_;  // gone out already, or given up
    return;
  }
  if (u == next_ && held_.empty()) {
    ++next_;
    out(packet);
    return;
  }
  if (!held_.emplace(u, Held{{packet.begin(), packet.end()}, now}).second) {
    ++dropped_;  // a repeat of one that waits
    return;
  }
  if (held_.size() == 1) waiting_since_ = now;
  Release(out);
  while (held_.size() > options_.max_held) Skip(out);
}

void Reorder::Expire(Time now, const Out& out) {
  if (Believed(now)) TakeProbe(out);
  while (!held_.empty() && now - waiting_since_ >= options_.max_wait) Skip(out);
}

std::optional<Reorder::Time> Reorder::Deadline() const {
  std::optional<Time> at;
  if (!held_.empty()) at = waiting_since_ + options_.max_wait;
  if (!probe_ahead_ && probe_.size() >= kProbation) {
    const Time silent = last_near_ + options_.max_wait;
    at = at ? std::min(*at, silent) : silent;
  }
  return at;
}

void Reorder::Release(const Out& out) {
  bool released = false;
  while (!held_.empty() && held_.begin()->first == next_) {
    auto node = held_.extract(held_.begin());
    ++next_;
    released = true;
    out(node.mapped().bytes);
  }
  if (released) ResetWait();
}

void Reorder::ResetWait() {
  // The next gap has been waiting since the first of those behind it came.
  if (held_.empty()) return;
  waiting_since_ = held_.begin()->second.at;
  for (const auto& [seq, h] : held_) waiting_since_ = std::min(waiting_since_, h.at);
}

void Reorder::Skip(const Out& out) {
  if (held_.empty()) return;
  next_ = held_.begin()->first;
  Release(out);
}

void Reorder::Restart(int64_t at, const Out& out) {
  while (!held_.empty()) Skip(out);
  next_ = at;
}

int64_t Reorder::ProbeStart() const { return Unwrap(probe_base_) + probe_.begin()->first; }

void Reorder::Probe(uint16_t seq, std::span<const uint8_t> packet, Time now, const Out& out) {
  int64_t offset = static_cast<int16_t>(static_cast<uint16_t>(seq - probe_base_));
  if (!probe_.empty() && (offset < probe_.begin()->first - kNear ||
                          offset > probe_.rbegin()->first + kNear)) {
    DropProbe();  // another stray, or a run that replaces one
  }
  if (probe_.empty()) {
    probe_base_ = seq;
    offset = 0;
    probe_ahead_ = Unwrap(seq) > next_;
  }
  probe_last_ = now;
  if (!probe_.emplace(offset, Held{{packet.begin(), packet.end()}, now}).second) {
    ++dropped_;  // a repeat
    return;
  }
  while (probe_.size() > options_.max_held) {
    probe_.erase(probe_.begin());
    ++dropped_;
  }
  if (Believed(now)) TakeProbe(out);
}

bool Reorder::Believed(Time now) const {
  if (probe_.size() < kProbation) return false;
  // Behind, a run of late NACK answers looks like a new run; but the old flow goes on then.
  return probe_ahead_ || now - last_near_ >= options_.max_wait;
}

void Reorder::TakeProbe(const Out& out) {
  const int64_t base = Unwrap(probe_base_);
  const int64_t start = ProbeStart();
  if (start < next_ - kNear || start > next_ + kLossDistance) {
    Restart(start, out);  // a new run of numbers: what waits for the old one goes now
  }
  for (auto& [offset, h] : probe_) {
    if (base + offset < next_ || !held_.emplace(base + offset, std::move(h)).second) ++dropped_;
  }
  probe_.clear();
  ResetWait();
  Release(out);
  while (held_.size() > options_.max_held) Skip(out);
}

void Reorder::DropProbe() {
  dropped_ += probe_.size();
  probe_.clear();
}

}  // namespace vidaro::rtc::rtp
