// The send history, the NACK responder and the NACK generator.
#include "relay/pkg/rtc/rtp/nack.h"

#include <algorithm>

namespace vidaro::rtc {

SendHistory::SendHistory(size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

void SendHistory::Store(uint16_t sequence, std::span<const uint8_t> packet) {
  if (packet.size() > rtp::kMaxPacketSize) return;
  Slot& s = slots_[sequence % slots_.size()];
  s.used = true;
  s.sequence = sequence;
  s.bytes.assign(packet.begin(), packet.end());
}

std::span<const uint8_t> SendHistory::Find(uint16_t sequence) const {
  const Slot& s = slots_[sequence % slots_.size()];
  if (!s.used || s.sequence != sequence) return {};
  return s.bytes;
}

void NackResponder::OnSent(uint32_t ssrc, uint16_t sequence, std::span<const uint8_t> packet) {
  auto it = sources_.find(ssrc);
  if (it == sources_.end()) {
    if (sources_.size() >= kMaxSources) return;
    it = sources_.emplace(ssrc, SendHistory(history_)).first;
  }
  it->second.Store(sequence, packet);
}

std::vector<std::vector<uint8_t>> NackResponder::OnNack(const rtcp::Nack& nack) const {
  std::vector<std::vector<uint8_t>> out;
  auto it = sources_.find(nack.media_ssrc);
  if (it == sources_.end()) return out;
  for (uint16_t seq : nack.lost) {
    auto p = it->second.Find(seq);
    if (!p.empty()) out.emplace_back(p.begin(), p.end());
  }
  return out;
}

void NackGenerator::OnReceived(uint32_t ssrc, uint16_t sequence) {
  auto it = sources_.find(ssrc);
  if (it == sources_.end()) {
    if (sources_.size() >= kMaxSources) return;
    it = sources_.emplace(ssrc, Source{}).first;
  }
  Source& s = it->second;
  const int64_t u = s.unwrap.Unwrap(sequence);
  if (!s.started) {
    s.started = true;
    s.highest = u;
    return;
  }
  if (u > s.highest + kNearAhead) {
    // Far ahead: a long loss, or one stray number that would hide the real flow's losses
    // behind it and ask for numbers never sent. Believed once a packet near it follows.
    if (!s.far || u == *s.far || u < *s.far - kNearAhead || u > *s.far + kNearAhead) {
      s.far = u;
      return;
    }
    Advance(s, *s.far);
  }
  if (s.far && u >= *s.far - kNearAhead) s.far.reset();  // followed, or the flow reached it
  if (u <= s.highest) {
    s.missing.erase(u);  // a late or repeated packet
    return;
  }
  Advance(s, u);
}

void NackGenerator::Advance(Source& s, int64_t u) {
  if (u <= s.highest) {
    s.missing.erase(u);
    return;
  }
  // A gap wider than what is kept is mostly lost for good: only its newest part is asked for.
  const int64_t from = std::max(s.highest + 1, u - static_cast<int64_t>(options_.max_missing));
  for (int64_t q = from; q < u; ++q) s.missing.emplace(q, Missing{});
  s.highest = u;
  while (s.missing.size() > options_.max_missing) s.missing.erase(s.missing.begin());
}

std::vector<rtcp::Nack> NackGenerator::Collect(SteadyTime now) {
  std::vector<rtcp::Nack> out;
  for (auto& [ssrc, s] : sources_) {
    rtcp::Nack n{sender_ssrc_, ssrc, {}};
    for (auto it = s.missing.begin(); it != s.missing.end();) {
      Missing& m = it->second;
      if (m.tries > 0 && now - m.last_asked < options_.retry_interval) {
        ++it;
        continue;
      }
      n.lost.push_back(static_cast<uint16_t>(it->first));
      m.last_asked = now;
      if (++m.tries >= options_.max_tries) {
        it = s.missing.erase(it);
      } else {
        ++it;
      }
    }
    if (!n.lost.empty()) out.push_back(std::move(n));
  }
  return out;
}

}  // namespace vidaro::rtc
