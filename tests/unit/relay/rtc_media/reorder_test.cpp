// A source's packets back in sequence order: gaps that fill (a NACK's answer after the packets
// that overtook it), gaps given up, late and repeated packets, the 16-bit wrap and restarts.
#include "relay/pkg/rtc/rtp/reorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

// A live stream at 30 packets a second with its timer, as a peer connection drives it: each
// case sends numbers 0..n-1 from `first`, but for the indices it rewrites, and names the
// numbers that never come out. Everything else must come out in order, none later than the
// short wait after it arrived.
TEST(Reorder, AStrayNumberCostsAtMostTheWait) {
  struct Case {
    const char* name;
    int first;
    std::function<int(int i, int seq)> rewrite;  // the number packet i goes out with, or kLost
    std::vector<int> lost;                        // indices that never come out
  };
  const int kCount = 400;
  constexpr int kLost = -1000000;
  const Case cases[] = {
      {"one stray 900 ahead", 1000, [](int i, int s) { return i == 20 ? s + 900 : s; }, {20}},
      {"one stray 500 behind", 1000, [](int i, int s) { return i == 20 ? s - 500 : s; }, {20}},
      {"strays ahead and behind across the wrap",
       65400,
       [](int i, int s) { return i == 100 ? s + 900 : i == 150 ? s - 3000 : s; },
       {100, 150}},
      {"a stray far ahead, then the flow passes its number",
       1000,
       [](int i, int s) { return i == 20 ? s + 200 : s; },
       {20}},
      {"a sender that numbers 500 back", 1000,
       [](int i, int s) { return i >= 50 ? s - 500 : s; }, {}},
      {"a sender that numbers 900 on", 1000, [](int i, int s) { return i >= 50 ? s + 900 : s; },
       {}},
      {"a sender that starts again at random", 1000,
       [](int i, int s) { return i >= 50 ? s + 31000 : s; }, {}},
      {"a sender that numbers 500 back across the wrap", 200,
       [](int i, int s) { return i >= 50 ? s - 500 : s; }, {}},
      {"forty lost in a row", 65500, [](int i, int s) { return i >= 30 && i < 70 ? kLost : s; },
       Range(30, 70)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto max_wait = Reorder::Options{}.max_wait;
    Reorder r;
    auto now = Reorder::Time{} + std::chrono::hours(1);
    std::vector<Reorder::Time> sent(kCount);
    std::vector<int> out;
    milliseconds late{0};
    auto keep = [&](std::span<const uint8_t> p) {
      const int i = p[0] << 8 | p[1];
      out.push_back(i);
      late = std::max(late, std::chrono::duration_cast<milliseconds>(now - sent[i]));
    };
    for (int i = 0; i < kCount; ++i) {
      const auto at = Reorder::Time{} + std::chrono::hours(1) + milliseconds(33 * i);
      // The timer fires when the reorder asked for it.
      for (auto d = r.Deadline(); d && *d <= at; d = r.Deadline()) {
        now = std::max(now, *d);
        r.Expire(now, keep);
      }
      now = at;
      sent[i] = at;
      const int seq = c.rewrite(i, c.first + i);
      if (seq == kLost) continue;
      const uint8_t bytes[] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      r.Push(static_cast<uint16_t>(seq), bytes, now, keep);
    }
    std::vector<int> want;
    for (int i = 0; i < kCount; ++i) {
      if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end()) want.push_back(i);
    }
    EXPECT_EQ(out, want);
    EXPECT_LE(late, max_wait);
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
