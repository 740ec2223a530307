#ifndef TILTARA_TESTS_LOAD_COUNTS_H_
#define TILTARA_TESTS_LOAD_COUNTS_H_

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace vidaro::load {

// The threads of this process.
inline size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// Polls `pred` until it holds; false when `limit` passes first.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vidaro::load

#endif  // TILTARA_TESTS_LOAD_COUNTS_H_
