#ifndef VIDARO_CORE_NET_H_
#define VIDARO_CORE_NET_H_

// The relay's network layer, the light half: the shared I/O context and worker pool, and the
// shared HTTP(S) client. Sockets themselves are in socket.h (Asio types, for .cpp files only).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "relay/core/http.h"
#include "relay/core/io.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace vidaro::core {

// The relay's one I/O context, run by one thread per hardware thread from first use until the
// process ends. Nothing run on it may block.
boost::asio::io_context& IoContext();
size_t IoThreadCount();

// The bounded pool for blocking or CPU-heavy jobs (process waits, dials, probes, encoding).
boost::asio::thread_pool& WorkerPool();
size_t WorkerCount();

// Runs `fn` on the worker pool; the awaiting coroutine resumes on its own executor once `fn`
// has returned. An exception from `fn` is rethrown in the caller.
boost::asio::awaitable<void> OffIo(std::function<void()> fn);

// Waits without holding a thread.
boost::asio::awaitable<void> Sleep(std::chrono::milliseconds d);

// Runs a task of its own on the I/O context; an exception that escapes it is logged with
// `what`. The task is made by `start` on the context.
void Spawn(std::function<boost::asio::awaitable<void>()> start, std::string what);

// One request of the shared HTTP(S) client. Every wait has the one deadline `timeout`.
struct HttpCall {
  std::string method = "GET";
  std::string url;  // "http://host:port/path?query" or "https://..."
  Headers header;
  std::string body;
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
  size_t body_limit = 16 * 1024 * 1024;
  bool verify_tls = true;
};

struct HttpAnswer {
  unsigned status = 0;
  std::string reason;
  Headers header;
  std::string body;
};

boost::asio::awaitable<Result<HttpAnswer>> Fetch(HttpCall call);
// Fetch for a thread that is neither an I/O nor a worker thread; blocks until it is done.
Result<HttpAnswer> FetchBlocking(HttpCall call);

}  // namespace vidaro::core

#endif  // VIDARO_CORE_NET_H_
