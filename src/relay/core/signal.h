#ifndef VIDARO_CORE_SIGNAL_H_
#define VIDARO_CORE_SIGNAL_H_

// A wake-up for one coroutine from any thread (Asio types: include from .cpp files only).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>

namespace vidaro::core {

// The waiting coroutine runs on `ex` (a strand); Notify may come from any thread and never
// blocks. A notification with nobody waiting is kept for the next Wait.
class Signal : public std::enable_shared_from_this<Signal> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Signal(boost::asio::any_io_executor ex) : ex_(ex), timer_(ex) {}

  void Notify() {
    if (flag_.exchange(true, std::memory_order_acq_rel)) return;
    boost::asio::post(ex_, [self = shared_from_this()] { self->timer_.cancel(); });
  }
  // True when notified, false when the deadline passed first.
  boost::asio::awaitable<bool> Wait(Clock::time_point deadline = Clock::time_point::max()) {
    while (!flag_.exchange(false, std::memory_order_acq_rel)) {
      timer_.expires_at(deadline);
      auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (!ec) co_return flag_.exchange(false, std::memory_order_acq_rel);
      // Cancelled from outside (the other side of a race ended): stop waiting.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return false;
    }
    co_return true;
  }

 private:
  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> flag_{false};
};

}  // namespace vidaro::core

#endif  // VIDARO_CORE_SIGNAL_H_
