#ifndef VIDARO_CORE_LOCK_CHECK_H_
#define VIDARO_CORE_LOCK_CHECK_H_

// Checks of the relay's locking rules: no lock held across a wait for network work or a
// coroutine's suspension, and no I/O thread that blocks. A breach is reported as a fault (see
// SetLockFaultHandler) where it happens, whether or not another thread collides with it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace vidaro::core {

// A mutex for short sections that I/O threads may also enter. The thread that holds one must
// not wait for network work nor suspend a coroutine; an I/O thread that finds one held across
// such a wait is reported too.
class CheckedMutex {
 public:
  explicit CheckedMutex(const char* name = "mutex") : name_(name) {}
  CheckedMutex(const CheckedMutex&) = delete;
  CheckedMutex& operator=(const CheckedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  const char* name() const { return name_; }
  // Set by a holder that waited; cleared when it lets go.
  void MarkHeldAcrossWait() { held_across_wait_.store(true, std::memory_order_relaxed); }

 private:
  void Took();

  std::mutex mu_;
  std::atomic<bool> held_across_wait_{false};
  const char* const name_;
};

// Where a thread is about to block until network work ends (a coroutine it waits for, a
// dial): a fault on an I/O thread, and for every CheckedMutex the thread holds.
void NoteBlockingWait(const char* what);
// Where a coroutine is about to suspend on network I/O: a fault for every CheckedMutex the
// thread holds.
void NoteSuspend(const char* what);

// Receives each fault's text. The default writes it to the text log, and in builds with
// assertions ends the process. Returns the handler it replaces.
using LockFaultHandler = std::function<void(const std::string&)>;
LockFaultHandler SetLockFaultHandler(LockFaultHandler handler);

}  // namespace vidaro::core

#endif  // VIDARO_CORE_LOCK_CHECK_H_
