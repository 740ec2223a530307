#ifndef VIDARO_CORE_BLOCKING_H_
#define VIDARO_CORE_BLOCKING_H_

// A coroutine of the network layer awaited from a thread of its own (a dial's): the one way a
// blocking form waits, so that the stop of the dial (cancel.h) ends every such wait. Asio
// types: include from .cpp files only.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "relay/core/cancel.h"
#include "relay/core/net.h"

namespace vidaro::core {

namespace blocking_detail {

template <class T>
struct Wait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> out;
  boost::asio::cancellation_signal cancel;  // on the coroutine's context only

  void Finish(Result<T> r) {
    {
      std::lock_guard lock(mu);
      if (out) return;  // the stop came first
      out.emplace(std::move(r));
    }
    cv.notify_all();
  }
};

template <class T>
boost::asio::awaitable<void> Into(boost::asio::awaitable<Result<T>> op,
                                  std::shared_ptr<Wait<T>> w) {
  w->Finish(co_await std::move(op));
}

}  // namespace blocking_detail

// Runs `op` on an I/O context and waits for it on the calling thread, which must not be an I/O
// thread. The stop of the calling long job (CurrentCancel) ends the wait at once with an error
// of kind kClosed and cancels `op` (its pending operation ends, its connection with it). The
// errors of the wait itself begin with `what` and ": ".
template <class T>
Result<T> BlockOn(boost::asio::awaitable<Result<T>> op, std::string what = "net") {
  namespace asio = boost::asio;
  if (OnIoThread()) return Error(what + ": blocking call on an I/O thread");
  auto w = std::make_shared<blocking_detail::Wait<T>>();
  asio::io_context& ioc = IoContext();
  asio::co_spawn(ioc, blocking_detail::Into(std::move(op), w),
                 asio::bind_cancellation_slot(w->cancel.slot(), [w, what](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     w->Finish(Error(what + ": " + ex.what()));
                   }
                 }));
  OnCancel stopped([w, &ioc, &what] {
    w->Finish(Error(what + ": " + kStoppedText, ErrorKind::kClosed));
    asio::post(ioc, [w] { w->cancel.emit(asio::cancellation_type::terminal); });
  });
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->out.has_value(); });
  return std::move(*w->out);
}

}  // namespace vidaro::core

#endif  // VIDARO_CORE_BLOCKING_H_
