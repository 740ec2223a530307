// One remote source's packets put back in sequence order before they reach the relay.
#ifndef VIDARO_PKG_RTC_RTP_REORDER_H_
#define VIDARO_PKG_RTC_RTP_REORDER_H_

// The network may reorder packets, and a NACK's answer always comes after the packets that
// overtook the lost one: a player fed in arrival order sees sequence numbers run backwards and
// breaks its pictures. So a gap holds what comes after it until the missing packets arrive or
// the first one held has waited `max_wait`; then the gap is given up. A packet behind what has
// gone out (late, or a repeat) is dropped.
//
// A number far from the flow, ahead or behind, is taken on probation instead: one stray packet
// (a sender's slip) must not move the expected number, or every real packet behind it would be
// dropped. The far run is believed once a second packet follows it: ahead, as a long loss
// (merged with what waits) or a new run of numbers; behind, only once the old flow has also
// been silent for `max_wait`, since late NACK answers come in runs too. A new run lets go of
// what is held and delivery goes on from there. Sequence numbers wrap at 16 bits. Not
// thread-safe: one strand drives it.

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
  // Gives up the gaps whose packets have waited long enough, and takes up a new run behind
  // once the old flow has gone silent.
  void Expire(Time now, const Out& out);
  // When Expire has something to do; nullopt while nothing waits for it.
  std::optional<Time> Deadline() const;
  uint64_t dropped() const { return dropped_; }

 private:
  struct Held {
    std::vector<uint8_t> bytes;
    Time at;
  };
  int64_t Unwrap(uint16_t seq) const;
  // Within reach of the flow: behind next_ a little, or not far past the newest held.
  bool Near(int64_t u) const;
  // Sends the held run that starts at next_.
  void Release(const Out& out);
  // Moves next_ to the first held packet and releases from there.
  void Skip(const Out& out);
  void Restart(int64_t at, const Out& out);
  // A packet far from next_: the run on probation takes it, or it starts another.
  void Probe(uint16_t seq, std::span<const uint8_t> packet, Time now, const Out& out);
  // The run on probation has a follower (and, behind, the old flow went silent): it is real.
  bool Believed(Time now) const;
  // The run on probation joins the flow (a loss) or replaces it (a new run of numbers).
  void TakeProbe(const Out& out);
  int64_t ProbeStart() const;  // its lowest number, unwrapped
  void DropProbe();
  void ResetWait();

  Options options_;
  bool started_ = false;
  int64_t next_ = 0;  // the unwrapped number that goes out next
  std::map<int64_t, Held> held_;
  Time waiting_since_{};  // the first arrival of those held behind the gap at next_
  Time last_near_{};      // the last arrival of a packet near next_ (the old flow)
  // The far run on probation, by distance from its first number `probe_base_`.
  uint16_t probe_base_ = 0;
  bool probe_ahead_ = false;
  Time probe_last_{};  // the last arrival of a packet of it
  std::map<int64_t, Held> probe_;
  uint64_t dropped_ = 0;
};

}  // namespace vidaro::rtc::rtp

#endif  // VIDARO_PKG_RTC_RTP_REORDER_H_
