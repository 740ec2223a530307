#include "relay/core/malloc_arenas.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <thread>
#include <vector>

namespace vidaro::core {
namespace {

// Many threads alive at once, each allocating past the per-thread cache as an I/O thread does
// with a packet: without the cap each of them gets an arena of its own. Run in a fresh process,
// since malloc settles its cap once it has more than eight arenas, which this program may have.
int ArenasAfterManyThreads(bool limit) {
  if (limit) LimitMallocArenas();
  constexpr int kThreads = 32;
  std::barrier all_alive(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&all_alive] {
      void* p = std::malloc(64 * 1024);
      all_alive.arrive_and_wait();
      std::free(p);
    });
  }
  for (auto& t : threads) t.join();
  return static_cast<int>(MallocArenas());
}

TEST(MallocArenas, ManyThreadsShareTheCappedArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for malloc's arenas";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(ArenasAfterManyThreads(true) <= kMallocArenas ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
  // The count itself is malloc's: without the cap the same threads make more arenas.
  EXPECT_EXIT(std::_Exit(ArenasAfterManyThreads(false) > kMallocArenas ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vidaro::core
