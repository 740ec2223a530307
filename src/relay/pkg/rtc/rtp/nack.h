// Lost packets: the send history that answers NACKs, and the generator that asks for them.
#ifndef VIDARO_PKG_RTC_RTP_NACK_H_
#define VIDARO_PKG_RTC_RTP_NACK_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "relay/pkg/rtc/rtp/rtcp.h"
#include "relay/pkg/rtc/rtp/rtp.h"

namespace vidaro::rtc {

using SteadyTime = std::chrono::steady_clock::time_point;

// The last packets sent on one source, by sequence number, for answering NACKs.
class SendHistory {
 public:
  explicit SendHistory(size_t capacity = 512);
  void Store(uint16_t sequence, std::span<const uint8_t> packet);
  // The packet as sent, or empty when it was never kept or has been overwritten since.
  std::span<const uint8_t> Find(uint16_t sequence) const;

 private:
  struct Slot {
    bool used = false;
    uint16_t sequence = 0;
    std::vector<uint8_t> bytes;
  };
  std::vector<Slot> slots_;
};

// Keeps a history per local source and answers NACKs from it.
class NackResponder {
 public:
  static constexpr size_t kMaxSources = 64;
  explicit NackResponder(size_t history = 512) : history_(history) {}
  // `packet` is the whole RTP packet before protection.
  void OnSent(uint32_t ssrc, uint16_t sequence, std::span<const uint8_t> packet);
  // The packets to send again, in the NACK's order; unknown sources and lost history give none.
  std::vector<std::vector<uint8_t>> OnNack(const rtcp::Nack& nack) const;

 private:
  size_t history_;
  std::map<uint32_t, SendHistory> sources_;
};

// Watches the sequence numbers of remote sources and asks again for the missing ones.
class NackGenerator {
 public:
  static constexpr size_t kMaxSources = 64;
  struct Options {
    size_t max_missing = 256;  // per source; the oldest give way
    int max_tries = 10;
    std::chrono::milliseconds retry_interval{100};
  };
  explicit NackGenerator(uint32_t sender_ssrc) : NackGenerator(sender_ssrc, Options{}) {}
  NackGenerator(uint32_t sender_ssrc, Options options)
      : sender_ssrc_(sender_ssrc), options_(options) {}
  void OnReceived(uint32_t ssrc, uint16_t sequence);
  // One NACK per source that has packets due for asking.
  std::vector<rtcp::Nack> Collect(SteadyTime now);

 private:
  struct Missing {
    int tries = 0;
    SteadyTime last_asked{};
  };
  struct Source {
    rtp::SequenceUnwrapper unwrap;
    bool started = false;
    int64_t highest = 0;
    std::optional<int64_t> far;  // a number far ahead of highest, until a packet follows it
    std::map<int64_t, Missing> missing;
  };
  // Farther ahead than this, a number waits for a follower before it opens a gap.
  static constexpr int64_t kNearAhead = 16;
  // Marks what lies between highest and `u` as missing and moves highest to `u`.
  void Advance(Source& s, int64_t u);
  uint32_t sender_ssrc_;
  Options options_;
  std::map<uint32_t, Source> sources_;
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_RTP_NACK_H_
