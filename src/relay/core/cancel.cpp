// The runner of long waits (RunLong, OffIoLong) and the stop that travels with each: the stop
// of a job is the thread-local of the thread made for it, so that the waits deep inside a dial
// (a process, a connection, an HTTP exchange) find it without every scheme's signature carrying
// it. cancel.h lists who listens.
//
// Threads: one per long job, made here and ended with the job; when none can be made the job
// runs on the worker pool instead.
#include "relay/core/cancel.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <system_error>
#include <thread>

#include "app/log.h"
#include "relay/core/net.h"

namespace vidaro::core {

namespace asio = boost::asio;

namespace {
thread_local std::shared_ptr<Cancel> long_cancel;  // a RunLong thread's stop
}  // namespace

std::shared_ptr<Cancel> CurrentCancel() { return long_cancel; }

void RunLong(std::function<void()> fn, std::shared_ptr<Cancel> cancel) {
  auto run = [fn = std::move(fn), cancel = std::move(cancel)]() mutable {
    long_cancel = std::move(cancel);
    try {
      fn();
    } catch (const std::exception& e) {
      tiltara::app::Log(std::string("[net] long task failed: ") + e.what());
    }
    long_cancel.reset();
  };
  auto job = std::make_shared<decltype(run)>(std::move(run));
  try {
    std::thread([job] { (*job)(); }).detach();
  } catch (const std::system_error&) {
    asio::post(WorkerPool(), [job] { (*job)(); });  // out of threads: late beats never
  }
}

asio::awaitable<void> OffIoLong(std::function<void()> fn, std::shared_ptr<Cancel> cancel) {
  // Shared with the thread, which may finish after the awaiting frame has gone (a shutdown).
  struct Job {
    std::function<void()> fn;
    std::exception_ptr failed;
  };
  auto job = std::make_shared<Job>(Job{std::move(fn), nullptr});
  auto ex = co_await asio::this_coro::executor;
  auto start = [job, ex, cancel = std::move(cancel)](auto handler) mutable {
    auto done = std::make_shared<decltype(handler)>(std::move(handler));
    RunLong(
        [job, ex, done] {
          try {
            job->fn();
          } catch (...) {
            job->failed = std::current_exception();
          }
          asio::post(ex, std::move(*done));
        },
        std::move(cancel));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(start),
                                                                        asio::use_awaitable);
  if (job->failed) std::rethrow_exception(job->failed);
}

}  // namespace vidaro::core
