// Packets of one source back in sequence order: the gaps, what waits behind them, restarts.
#include "relay/pkg/rtc/rtp/reorder.h"

#include <algorithm>

namespace vidaro::rtc::rtp {
namespace {

// Farther than this from the next number, ahead or behind, is no loss and no late packet.
constexpr int64_t kRestartDistance = 3000;

}  // namespace

int64_t Reorder::Unwrap(uint16_t seq) const {
  // Relative to the next number to go out, which stays put while a gap waits.
  const auto delta =
      static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(next_)));
  return next_ + delta;
}

void Reorder::Push(uint16_t seq, std::span<const uint8_t> packet, Time now, const Out& out) {
  if (!started_) {
    started_ = true;
    next_ = seq;
  }
  const int64_t u = Unwrap(seq);
  if (u < next_ - kRestartDistance || u > next_ + kRestartDistance) {
    Restart(u, out);
  } else if (u < next_) {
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
  while (!held_.empty() && now - waiting_since_ >= options_.max_wait) Skip(out);
}

std::optional<Reorder::Time> Reorder::Deadline() const {
  if (held_.empty()) return std::nullopt;
  return waiting_since_ + options_.max_wait;
}

void Reorder::Release(const Out& out) {
  bool released = false;
  while (!held_.empty() && held_.begin()->first == next_) {
    auto node = held_.extract(held_.begin());
    ++next_;
    released = true;
    out(node.mapped().bytes);
  }
  if (!released || held_.empty()) return;
  // The next gap has been waiting since the first of those behind it came.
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

}  // namespace vidaro::rtc::rtp
