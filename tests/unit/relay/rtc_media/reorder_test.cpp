// A source's packets back in sequence order: gaps that fill (a NACK's answer after the packets
// that overtook it), gaps given up, late and repeated packets, the 16-bit wrap and restarts.
#include "relay/pkg/rtc/rtp/reorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vidaro::rtc::rtp {
namespace {

using std::chrono::milliseconds;

// One arrival: a packet with this sequence number `after` the one before; or, with
// `expire`, a call of Expire that long after.
struct Step {
  int seq;
  int after_ms = 1;
  bool expire = false;
};
Step Wait(int ms) { return {0, ms, true}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<int> out;  // the sequence numbers as they come out
  uint64_t dropped;
};

const Case kCases[] = {
    {"in order", {{10}, {11}, {12}}, {10, 11, 12}, 0},
    {"a NACK answer after the packets that overtook it",
     {{363}, {366}, {367}, {364, 20}, {365}, {368}},
     {363, 364, 365, 366, 367, 368},
     0},
    {"swapped neighbours", {{1}, {3}, {2}, {4}}, {1, 2, 3, 4}, 0},
    {"a repeat waiting and one gone out", {{5}, {7}, {7}, {6}, {6}, {5}}, {5, 6, 7}, 3},
    {"late after the gap was given up",
     {{100}, {102}, {103}, Wait(200), {101}, {104}},
     {100, 102, 103, 104},
     1},
    {"the gap waits from the first packet behind it",
     {{1}, {4, 0}, {3, 100}, Wait(60), {5}},
     {1, 3, 4, 5},
     0},
    {"two gaps given up one after the other",
     {{1}, {3}, {6, 100}, Wait(60), Wait(100)},
     {1, 3, 6},
     0},
    {"the wrap", {{65534}, {0}, {65535}, {1}}, {65534, 65535, 0, 1}, 0},
    {"late across the wrap", {{65535}, {0}, {1}, {65535}}, {65535, 0, 1}, 1},
    {"a sender that starts its numbers again",
     {{40000}, {40001}, {3}, {4}},
     {40000, 40001, 3, 4},
     0},
    {"a far jump lets go of what waits",
     {{10}, {12}, {13}, {20000}, {20001}},
     {10, 12, 13, 20000, 20001},
     0},
};

TEST(Reorder, PutsASourceBackInOrder) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reorder r;
    std::vector<int> out;
    auto keep = [&](std::span<const uint8_t> p) { out.push_back(p[0] << 8 | p[1]); };
    auto now = Reorder::Time{} + std::chrono::hours(1);
    for (const Step& s : c.steps) {
      now += milliseconds(s.after_ms);
      if (s.expire) {
        r.Expire(now, keep);
        continue;
      }
      const uint8_t bytes[] = {static_cast<uint8_t>(s.seq >> 8), static_cast<uint8_t>(s.seq)};
      r.Push(static_cast<uint16_t>(s.seq), bytes, now, keep);
    }
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(r.dropped(), c.dropped);
  }
}

TEST(Reorder, DeadlineWhileAGapWaits) {
  Reorder r;
  const auto t = Reorder::Time{} + std::chrono::hours(1);
  const uint8_t p[] = {0};
  auto none = [](std::span<const uint8_t>) {};
  r.Push(1, p, t, none);
  EXPECT_FALSE(r.Deadline());
  r.Push(3, p, t + milliseconds(5), none);
  ASSERT_TRUE(r.Deadline());
  EXPECT_EQ(*r.Deadline(), t + milliseconds(5) + Reorder::Options{}.max_wait);
  r.Push(2, p, t + milliseconds(6), none);
  EXPECT_FALSE(r.Deadline());
}

TEST(Reorder, HoldsNoMoreThanItsBound) {
  Reorder r(Reorder::Options{milliseconds(150), 4});
  std::vector<int> out;
  auto keep = [&](std::span<const uint8_t> p) { out.push_back(p[0]); };
  const auto t = Reorder::Time{} + std::chrono::hours(1);
  for (int seq : {1, 3, 4, 5, 6, 7, 2}) {
    const uint8_t b[] = {static_cast<uint8_t>(seq)};
    r.Push(static_cast<uint16_t>(seq), b, t, keep);
  }
  EXPECT_EQ(out, (std::vector<int>{1, 3, 4, 5, 6, 7}));  // 2 came after five waited
  EXPECT_EQ(r.dropped(), 1u);
}

}  // namespace
}  // namespace vidaro::rtc::rtp
