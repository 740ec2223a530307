#ifndef VIDARO_CORE_CANCEL_H_
#define VIDARO_CORE_CANCEL_H_

// The stop of a long wait under way (a dial, a play's dial, a transcoder's first bytes), and the
// runner of such waits: a stopped stream must not leave a process or a connection dialing a
// silent camera until its own time limit.
//
// Who stops: a stream's producer entry (its last consumer gone, the stream deleted or replaced)
// and a stream's play (a newer play, the stream deleted). Who listens, each through OnCancel on
// the long job's thread:
//   - exec: the process is killed (modules/exec);
//   - the RTSP client: its connection is closed (pkg/rtsp/client.cpp);
//   - every blocking wait for the network layer (BlockOn, core/blocking.h: HTTP fetches and
//     streamed bodies, tcp::DoBlocking, a tcp:// source's dial and reads, an HLS source's
//     segments): the wait ends at once and its coroutine is cancelled, which closes its
//     connection;
//   - the WebSocket signalling of a WebRTC source (modules/webrtc/client.cpp), between polls.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace vidaro::core {

// Any thread. What is registered runs once: at Stop, or at once when already stopped. Off
// returns only once a callback that Stop is running has finished, so a callback may use what
// its registrant keeps until Off.
class Cancel {
 public:
  using Id = uint64_t;

  Id On(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!stopped_) {
        fns_.emplace(++next_, std::move(fn));
        return next_;
      }
    }
    fn();
    return 0;
  }
  void Off(Id id) {
    std::unique_lock lock(mu_);
    fns_.erase(id);
    ran_.wait(lock, [&] { return !running_; });
  }
  void Stop() {
    std::map<Id, std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      running_ = true;
      fns.swap(fns_);
    }
    for (auto& [id, fn] : fns) fn();  // outside the lock: a kill may take a lock of its own
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    ran_.notify_all();
  }
  bool Stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable ran_;
  bool stopped_ = false;
  bool running_ = false;  // Stop is running the callbacks
  Id next_ = 0;
  std::map<Id, std::function<void()>> fns_;
};

// The stop of the long job running on this thread (RunLong), or none.
std::shared_ptr<Cancel> CurrentCancel();

// The error of a wait that a stop ended.
inline constexpr const char* kStoppedText = "stopped";

// Registers `fn` with the current thread's stop for as long as it lives; nothing without one.
class OnCancel {
 public:
  explicit OnCancel(std::function<void()> fn) : cancel_(CurrentCancel()) {
    if (cancel_) id_ = cancel_->On(std::move(fn));
  }
  ~OnCancel() {
    if (cancel_ && id_) cancel_->Off(id_);
  }
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;

 private:
  std::shared_ptr<Cancel> cancel_;
  Cancel::Id id_ = 0;
};

// Runs `fn` on a thread made for it and ended with it, with `cancel` as CurrentCancel there:
// a wait of tens of seconds never holds the bounded worker pool. The callers bound how many
// run at once (one per dialing producer). When no thread can be made, `fn` runs on the worker
// pool instead.
void RunLong(std::function<void()> fn, std::shared_ptr<Cancel> cancel);

// Runs `fn` as a long job (RunLong, with `cancel` as its stop) and resumes the awaiting
// coroutine on its own executor once `fn` has returned, holding no thread meanwhile. An
// exception from `fn` is rethrown in the caller. Not cancellable itself: stop `cancel`. `fn`
// may outlive the awaiting frame (a shutdown): it owns what it uses.
boost::asio::awaitable<void> OffIoLong(std::function<void()> fn, std::shared_ptr<Cancel> cancel);

}  // namespace vidaro::core

#endif  // VIDARO_CORE_CANCEL_H_
