// Exec sources waiting for their program to publish to the RTSP server, by publish path.
#ifndef VIDARO_MODULES_EXEC_PATH_WAITERS_H_
#define VIDARO_MODULES_EXEC_PATH_WAITERS_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <string>

namespace vidaro::exec {

// Sources waiting for the program they started to publish to the relay's RTSP server, by the
// path they told it to publish to. Each waiter takes one connection; a second publisher on the
// same path is left to the server.
template <class ConnPtr>
class PathWaiters {
 public:
  class Slot {
   public:
    // Waits until a connection arrives, `stop` says to give up (asked every `poll`), or the
    // deadline passes; the connection or an empty pointer.
    ConnPtr Wait(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop,
                 std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
      std::unique_lock lock(mu_);
      while (!conn_) {
        if (stop && stop()) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        cv_.wait_until(lock, std::min(deadline, now + poll));
      }
      return conn_;
    }
    // Whatever was delivered, taken out (a waiter that gave up closes it).
    ConnPtr Take() {
      std::lock_guard lock(mu_);
      return std::exchange(conn_, ConnPtr());
    }

   private:
    friend class PathWaiters;
    bool Offer(const ConnPtr& c) {
      std::lock_guard lock(mu_);
      if (conn_ || offered_) return false;
      conn_ = c;
      offered_ = true;
      cv_.notify_all();
      return true;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    ConnPtr conn_;
    bool offered_ = false;  // the one slot was used once
  };

  std::shared_ptr<Slot> Add(const std::string& path) {
    auto slot = std::make_shared<Slot>();
    std::lock_guard lock(mu_);
    waiters_[path] = slot;
    return slot;
  }
  // Removes the path's entry when it is still this slot (a newer waiter keeps its own).
  void Remove(const std::string& path, const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(path);
    if (it != waiters_.end() && it->second == slot) waiters_.erase(it);
  }
  // The connection hook's half: true when a waiter on the path took the connection.
  bool Offer(const std::string& path, const ConnPtr& conn) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      auto it = waiters_.find(path);
      if (it == waiters_.end()) return false;
      slot = it->second;
    }
    return slot->Offer(conn);
  }
  bool Has(const std::string& path) const {
    std::lock_guard lock(mu_);
    return waiters_.contains(path);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> waiters_;
};

}  // namespace vidaro::exec

#endif  // VIDARO_MODULES_EXEC_PATH_WAITERS_H_
