// The lock checker reports each breach where it happens, with no collision needed.
#include "relay/core/lock_check.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/core/net.h"

namespace vidaro::core {
namespace {

using namespace std::chrono_literals;

// Runs `fn` on an I/O thread and waits for it.
void OnIo(const std::function<void()>& fn) {
  // Posting a packaged_task makes asio return its future, which is what lets the calling thread
  // wait for a task run elsewhere.
  auto done = boost::asio::post(IoContext(), std::packaged_task<void()>(fn));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(LockCheck, ReportsLocksHeldAcrossWaitsAndBlockedIoThreads) {
  struct Case {
    const char* name;
    // faults(n): waits (bounded) until n faults have been reported.
    std::function<void(CheckedMutex&, const std::function<bool(size_t)>& faults)> run;
    // Compared whole, so a missing, extra or reordered fault fails the case.
    std::vector<std::string> want;  // the faults, in order
  };
  const Case cases[] = {
      {"short section, then a wait",
       [](CheckedMutex& m, const auto&) {
         { std::lock_guard lock(m); }
         // The inner block has released the lock by now, so neither note has anything to report.
         NoteBlockingWait("a dial");
         NoteSuspend("a read");
       },
       {}},
      {"held across a blocking wait",
       [](CheckedMutex& m, const auto&) {
         std::lock_guard lock(m);
         NoteBlockingWait("a dial");
       },
       {"state held across a dial"}},
      {"held across a suspension",
       [](CheckedMutex& m, const auto&) {
         std::lock_guard lock(m);
         NoteSuspend("a read");
       },
       {"state held across a read"}},
      {"an I/O thread that blocks",
       [](CheckedMutex&, const auto&) { OnIo([] { NoteBlockingWait("a SETUP"); }); },
       {"an I/O thread blocks in a SETUP"}},
      {"an I/O thread that meets a lock held across a wait",
       [](CheckedMutex& m, const std::function<bool(size_t)>& faults) {
         std::promise<void> holding;
         std::future<void> io;
         std::thread holder([&] {
           // The order matters: the lock is taken, then marked as held across a wait (the first
           // fault), and only then is the main thread told to go on. The lock stays held while the
           // I/O thread runs into it, which gives the second fault. If that never comes, `faults`
           // gives up after 5 s and the lock is released, so the test fails instead of hanging.
           std::lock_guard lock(m);
           NoteBlockingWait("a SETUP");
           holding.set_value();
           faults(2);  // let go once the I/O thread has been caught waiting
         });
         // Posting earlier could let the I/O thread take the lock first and meet no fault.
         holding.get_future().wait();
         io = boost::asio::post(IoContext(),
                                std::packaged_task<void()>([&] { std::lock_guard lock(m); }));
         holder.join();
         // The task uses `m` by reference, so it has to finish before the caller destroys the
         // mutex.
         ASSERT_EQ(io.wait_for(10s), std::future_status::ready);
       },
       {"state held across a SETUP", "an I/O thread waits for state, held across a wait"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards `got`, since faults can come from the holder and the I/O thread as well. It is a
    // plain mutex, so the checker does not watch it.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    auto before = SetLockFaultHandler([&](const std::string& text) {
      std::lock_guard lock(mu);
      got.push_back(text);
      cv.notify_all();
    });
    auto faults = [&](size_t n) {
      std::unique_lock lock(mu);
      // Returns false if fewer than `n` faults have come after 5 s.
      return cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
    };
    CheckedMutex m("state");
    c.run(m, faults);
    // The handler refers to locals of this iteration, so it must be replaced before they go out of
    // scope.
    SetLockFaultHandler(before);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vidaro::core
