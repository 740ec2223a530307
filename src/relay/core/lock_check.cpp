// The lock checker: mutexes held across a blocking wait or a suspension are reported.

#include "relay/core/lock_check.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "app/log.h"
#include "relay/core/net.h"

namespace vidaro::core {
namespace {

thread_local std::vector<CheckedMutex*> t_held;  // what this thread holds, innermost last

std::mutex g_handler_mu;

void DefaultHandler(const std::string& text) {
  tiltara::app::Log("[lock] " + text);
#ifndef NDEBUG
  std::abort();
#endif
}

LockFaultHandler& Handler() {
  static LockFaultHandler* h = new LockFaultHandler(DefaultHandler);
  return *h;
}

void Fault(const std::string& text) {
  LockFaultHandler h;
  {
    std::lock_guard lock(g_handler_mu);
    h = Handler();
  }
  if (h) h(text);
}

void HeldAcross(const char* what) {
  for (CheckedMutex* m : t_held) {
    m->MarkHeldAcrossWait();
    Fault(std::string(m->name()) + " held across " + what);
  }
}

}  // namespace

void CheckedMutex::lock() {
  if (mu_.try_lock()) return Took();
  if (OnIoThread() && held_across_wait_.load(std::memory_order_relaxed)) {
    Fault(std::string("an I/O thread waits for ") + name_ + ", held across a wait");
  }
  mu_.lock();
  Took();
}

bool CheckedMutex::try_lock() {
  if (!mu_.try_lock()) return false;
  Took();
  return true;
}

void CheckedMutex::Took() { t_held.push_back(this); }

void CheckedMutex::unlock() {
  held_across_wait_.store(false, std::memory_order_relaxed);
  if (auto it = std::find(t_held.rbegin(), t_held.rend(), this); it != t_held.rend()) {
    t_held.erase(std::next(it).base());
  }
  mu_.unlock();
}

void NoteBlockingWait(const char* what) {
  if (OnIoThread()) Fault(std::string("an I/O thread blocks in ") + what);
  HeldAcross(what);
}

void NoteSuspend(const char* what) {
  HeldAcross(what);
  // The coroutine may resume, and let go, on another thread: this one no longer holds them.
  t_held.clear();
}

LockFaultHandler SetLockFaultHandler(LockFaultHandler handler) {
  std::lock_guard lock(g_handler_mu);
  return std::exchange(Handler(), std::move(handler));
}

}  // namespace vidaro::core
