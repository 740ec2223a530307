// The relay's I/O pool and worker pool, and the small task helpers on them.
//
// Threads: one asio::io_context per hardware thread, each run by a thread of its own from the
// first use until the process ends (the thread-locals io_thread and own_context are set once
// on it); the worker pool's threads run the blocking jobs (OffIo, After, kWorkers drains).
// Long waits have their own threads (cancel.cpp).
// Locks: only IoPlaces' mutex, held for one count update and never with another lock.

#include "relay/core/net.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/log.h"
#include "relay/core/awaitable.h"

namespace vidaro::core {

namespace asio = boost::asio;

namespace {

thread_local bool io_thread = false;
thread_local asio::io_context* own_context = nullptr;  // an I/O thread's own

// One context per thread: connections spread over them, and no thread waits on another's
// scheduler lock as it would with every thread on one context.
struct IoPool {
  IoPool() : threads(std::max(1u, std::thread::hardware_concurrency())) {
    for (size_t i = 0; i < threads; i++) {
      auto& ioc = *contexts.emplace_back(std::make_unique<asio::io_context>(1));
      work.emplace_back(ioc.get_executor());
      std::thread([&ioc] {
        io_thread = true;
        own_context = &ioc;
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            tiltara::app::Log(std::string("[net] io task failed: ") + e.what());
          }
        }
      }).detach();  // the pool lives as long as the process
    }
  }
  asio::io_context& Next() {
    return *contexts[next.fetch_add(1, std::memory_order_relaxed) % threads];
  }
  const size_t threads;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  IoPlaces places{threads};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<size_t> next{0};
};

IoPool& Pool() {
  static IoPool* pool = new IoPool();  // its threads run until the process ends
  return *pool;
}

size_t Workers() { return std::clamp<size_t>(2 * std::thread::hardware_concurrency(), 8, 64); }

asio::awaitable<void> RunHere(std::function<void()> fn) {
  fn();
  co_return;
}

}  // namespace

asio::io_context& IoContext() { return Pool().Next(); }
asio::io_context& ThisIoContext() { return own_context ? *own_context : Pool().Next(); }
bool OnIoThread() { return io_thread; }
size_t IoThreadCount() { return Pool().threads; }

struct IoPlaces::State {
  std::mutex mu;
  std::vector<size_t> live;  // places per context
};

IoPlaces::IoPlaces(size_t contexts) : state_(std::make_unique<State>()) {
  state_->live.resize(std::max<size_t>(1, contexts));
}
IoPlaces::~IoPlaces() = default;

size_t IoPlaces::Take() {
  std::lock_guard lock(state_->mu);
  auto& live = state_->live;
  size_t best = 0;
  for (size_t i = 0; i < live.size(); i++) {
    if (live[i] < kPacked) {
      best = i;
      break;
    }
    if (live[i] < live[best]) best = i;
  }
  live[best]++;
  return best;
}

void IoPlaces::Give(size_t i) {
  std::lock_guard lock(state_->mu);
  state_->live[i]--;
}

IoPlace::~IoPlace() { Pool().places.Give(index); }

std::shared_ptr<IoPlace> TakeIoPlace() {
  const size_t i = Pool().places.Take();
  return std::make_shared<IoPlace>(*Pool().contexts[i], i);
}

asio::thread_pool& WorkerPool() {
  static asio::thread_pool* pool = new asio::thread_pool(Workers());
  return *pool;
}
size_t WorkerCount() { return Workers(); }

asio::awaitable<void> OffIo(std::function<void()> fn) {
  co_await asio::co_spawn(WorkerPool(), RunHere(std::move(fn)), asio::use_awaitable);
}

void After(std::chrono::milliseconds d, std::function<void()> fn) {
  auto t = std::make_shared<asio::steady_timer>(IoContext(), d);
  t->async_wait([t, fn = std::move(fn)](boost::system::error_code) mutable {
    asio::post(WorkerPool(), std::move(fn));
  });
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

void Spawn(std::function<asio::awaitable<void>()> start, std::string what) {
  asio::co_spawn(IoContext(), std::move(start), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      tiltara::app::Log("[net] " + what + " failed: " + ex.what());
    }
  });
}

}  // namespace vidaro::core
