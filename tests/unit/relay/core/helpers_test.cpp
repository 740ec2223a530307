#include "relay/core/helpers.h"
#include "relay/core/net.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <vector>

namespace vidaro::core {
namespace {

// A few connections share a few I/O threads instead of waking one idle thread each; places
// that are given back are taken again. The table has 4 contexts whatever the machine's thread
// count, enough to tell packing from spreading.
TEST(IoPlaces, FewConnectionsShareFewContexts) {
  IoPlaces table(4);
  std::vector<size_t> taken;
  auto take = [&] {
    taken.clear();
    for (int i = 0; i < 17; i++) taken.push_back(table.Take());
    return std::set<size_t>(taken.begin(), taken.end());
  };
  const auto first = take();
  EXPECT_LE(first.size(), 3u);  // spread one by one, they would be on 4 or more
  for (size_t i : taken) table.Give(i);
  EXPECT_EQ(take(), first);
}

// The pool's own table: what TakeIoPlace gives is a context of the pool, given back with the
// last copy.
TEST(IoPlace, TakenAgainOnceGivenBack) {
  auto first = TakeIoPlace();
  ASSERT_LT(first->index, IoThreadCount());
  const size_t index = first->index;
  first.reset();
  EXPECT_EQ(TakeIoPlace()->index, index);
}

TEST(Ticks90000, ExactAndWithoutOverflow) {
  // Reference: the exact product in 128 bits.
  auto want = [](int64_t ns) {
    return static_cast<uint32_t>(static_cast<unsigned __int128>(ns) * 90000 / 1'000'000'000);
  };
  for (int64_t ns : {int64_t{0}, int64_t{1'000'000'000}, int64_t{11'111}, int64_t{11'112},
                     int64_t{1'700'000'000'123'456'789}, int64_t{102'481'911'520'608'621},
                     std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(ns);
    EXPECT_EQ(Ticks90000(ns), want(ns));
  }
  EXPECT_EQ(Ticks90000(1'000'000'000), 90000u);
  EXPECT_EQ(Ticks90000(11'111), 0u);
  EXPECT_EQ(Ticks90000(11'112), 1u);
}

TEST(Ticks90000, ContinuousAcrossTheWholeRange) {
  // One second later is 90000 ticks later (mod 2^32), everywhere in the range.
  for (int64_t t : {int64_t{0}, int64_t{1} << 40, int64_t{1} << 60,
                    std::numeric_limits<int64_t>::max() - 2'000'000'000}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(static_cast<uint32_t>(Ticks90000(t + 1'000'000'000) - Ticks90000(t)), 90000u);
  }
}

TEST(RandString, BasesAndLengths) {
  std::string digits = RandString(8, 10);
  ASSERT_EQ(digits.size(), 8u);
  for (char c : digits) EXPECT_TRUE(c >= '0' && c <= '9') << c;
  EXPECT_EQ(RandString(4, 0).size(), 4u);
  std::set<std::string> seen;
  for (int i = 0; i < 16; i++) seen.insert(RandString(16, 64));
  EXPECT_EQ(seen.size(), 16u);
}

TEST(TextHelpers, Table) {
  EXPECT_EQ(Between("a=1;b=2", "b=", ";"), "2");
  EXPECT_EQ(Between("a=1;b=2;c=3", "b=", ";"), "2");
  EXPECT_EQ(Between("a=1;b=2", "x=", ";"), "");
  EXPECT_EQ(Before("host:port", ":"), "host");
  EXPECT_EQ(Before("host", ":"), "host");
  struct Case {
    const char* in;
    int want;
  };
  for (const auto& c : {Case{"42", 42}, Case{"-7", -7}, Case{"", 0}, Case{"12x", 0},
                        Case{"99999999999", 0}, Case{" 1", 0}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Atoi(c.in), c.want);
  }
  std::vector<std::string> list{"a", "b"};
  EXPECT_EQ(Index(list, "b"), 1);
  EXPECT_EQ(Index(list, "z"), -1);
  EXPECT_TRUE(Contains(list, "a"));
}

TEST(Assert, NamesTheCaller) {
  try {
    Assert(false);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("helpers_test.cpp:", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace vidaro::core
