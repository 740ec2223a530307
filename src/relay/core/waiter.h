#ifndef VIDARO_CORE_WAITER_H_
#define VIDARO_CORE_WAITER_H_

// A one-shot completion with an error, and a wait group for tasks.

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include "relay/core/io.h"

namespace vidaro::core {

// A one-shot completion with an error; also a wait group for tasks (Add/Done, Run).
class Waiter {
 public:
  Waiter();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void Add(int n);
  // A fresh waiter counts one; blocks until the count reaches zero; returns the stored error.
  Status Wait();
  // Counts one down; the call that brings it to zero stores its error and finishes the waiter.
  void Done(Status err = {});
  // A future of Wait's result; none once finished.
  std::optional<std::shared_future<Status>> WaitChan();
  // Runs fn on the worker pool, counted by the wait counter.
  void Run(std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;    // 0 fresh, > 0 outstanding, -1 finished
  int counter_ = 0;  // the wait counter (state plus Run tasks)
  Status err_;
  std::promise<Status> promise_;
  std::shared_future<Status> future_;
};

}  // namespace vidaro::core

#endif  // VIDARO_CORE_WAITER_H_
