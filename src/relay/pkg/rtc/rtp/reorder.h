// One remote source's packets put back in sequence order before they reach the relay.
#ifndef VIDARO_PKG_RTC_RTP_REORDER_H_
#define VIDARO_PKG_RTC_RTP_REORDER_H_

// The network may reorder packets, and a NACK's answer always comes after the packets that
// overtook the lost one: a player fed in arrival order sees sequence numbers run backwards and
// breaks its pictures. So a gap holds what comes after it until the missing packets arrive or
// the first one held has waited `max_wait`; then the gap is given up. A packet behind what has
// gone out (late, or a repeat) is dropped. A jump too far to be loss or lateness is a new run
// of numbers (the sender restarted): what is held goes out, and delivery goes on from there.
// Sequence numbers wrap at 16 bits. Not thread-safe: one strand drives it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace vidaro::rtc::rtp {

class Reorder {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Out = std::function<void(std::span<const uint8_t>)>;
  struct Options {
    std::chrono::milliseconds max_wait{150};  // a NACK and its answer, with a retry
    size_t max_held = 512;                    // the sender's NACK history
  };

  Reorder() : Reorder(Options{}) {}
  explicit Reorder(Options options) : options_(options) {}

  // One packet with sequence number `seq` as it arrived; what is in order now goes to `out`.
  void Push(uint16_t seq, std::span<const uint8_t> packet, Time now, const Out& out);
  // Gives up the gaps whose packets have waited long enough.
  void Expire(Time now, const Out& out);
  // When Expire has something to do; nullopt while nothing is held.
  std::optional<Time> Deadline() const;
  uint64_t dropped() const { return dropped_; }

 private:
  struct Held {
    std::vector<uint8_t> bytes;
    Time at;
  };
  int64_t Unwrap(uint16_t seq) const;
  // Sends the held run that starts at next_.
  void Release(const Out& out);
  // Moves next_ to the first held packet and releases from there.
  void Skip(const Out& out);
  void Restart(int64_t at, const Out& out);

  Options options_;
  bool started_ = false;
  int64_t next_ = 0;  // the unwrapped number that goes out next
  std::map<int64_t, Held> held_;
  Time waiting_since_{};  // the first arrival of those held behind the gap at next_
  uint64_t dropped_ = 0;
};

}  // namespace vidaro::rtc::rtp

#endif  // VIDARO_PKG_RTC_RTP_REORDER_H_
