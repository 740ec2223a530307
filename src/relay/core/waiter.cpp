// The one-shot completion and wait group.

#include "relay/core/waiter.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>

#include "relay/core/net.h"

namespace vidaro::core {

Waiter::Waiter() : future_(promise_.get_future().share()) {}

Waiter::~Waiter() {
  // Run tasks may still hold us; wait for them rather than leave them a dangling waiter.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return counter_ <= std::max(state_, 0); });
}

void Waiter::Add(int n) {
  std::lock_guard lock(mu_);
  if (state_ < 0) return;
  state_ += n;
  counter_ += n;
}

Status Waiter::Wait() {
  std::unique_lock lock(mu_);
  if (state_ == 0) {
    state_ = 1;
    counter_ += 1;
  }
  cv_.wait(lock, [this] { return counter_ <= 0; });
  return err_;
}

void Waiter::Done(Status err) {
  std::lock_guard lock(mu_);
  if (state_ == 0) {  // Done on a fresh waiter finishes it at once
    state_ = 1;
    counter_ += 1;
  }
  if (state_ <= 0) return;
  state_--;
  counter_--;
  if (state_ == 0) {
    state_ = -1;
    err_ = err;
    promise_.set_value(err_);
  }
  cv_.notify_all();
}

std::optional<std::shared_future<Status>> Waiter::WaitChan() {
  std::lock_guard lock(mu_);
  if (state_ < 0) return std::nullopt;
  return future_;
}

void Waiter::Run(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    counter_++;
  }
  boost::asio::post(WorkerPool(), [this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(mu_);
    counter_--;
    cv_.notify_all();
  });
}

}  // namespace vidaro::core
