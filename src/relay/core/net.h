#ifndef VIDARO_CORE_NET_H_
#define VIDARO_CORE_NET_H_

// The relay's network layer, the light half: the shared I/O context and worker pool, and the
// shared HTTP(S) client. Sockets themselves are in socket.h (Asio types, for .cpp files only).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "relay/core/cancel.h"
#include "relay/core/http.h"
#include "relay/core/io.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace vidaro::core {

class Feeder;

// One of the relay's I/O contexts, each in turn: one context per hardware thread, each run by
// its own thread from first use until the process ends, so what is made on one (a socket, a
// strand, a timer) stays on its thread. Nothing run on them may block.
boost::asio::io_context& IoContext();
// The calling I/O thread's own context (what is deferred there runs on this thread without
// waking another); elsewhere the next one in turn, as IoContext.
boost::asio::io_context& ThisIoContext();
size_t IoThreadCount();

// A long-lived connection's place on one I/O context, given back when the last copy goes.
// Connections fill one context up to a few before the next is used, so that a handful of
// clients is served by a handful of threads (waking an idle thread costs more than the work one
// client's write brings it); past that, each goes to the least loaded context.
struct IoPlace {
  IoPlace(boost::asio::io_context& c, size_t i) : context(c), index(i) {}
  ~IoPlace();
  IoPlace(const IoPlace&) = delete;
  IoPlace& operator=(const IoPlace&) = delete;
  boost::asio::io_context& context;
  const size_t index;
};
std::shared_ptr<IoPlace> TakeIoPlace();

// The count of places on each of a number of contexts, by which TakeIoPlace chooses: the first
// context still below kPacked places, else the least loaded one. Any thread.
class IoPlaces {
 public:
  static constexpr size_t kPacked = 16;
  explicit IoPlaces(size_t contexts);
  ~IoPlaces();
  size_t Take();
  void Give(size_t i);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The bounded pool for short blocking or CPU-heavy jobs (attaches, probes, encoding); waits of
// tens of seconds (dials, first bytes, publishes) go to RunLong (cancel.h) instead.
boost::asio::thread_pool& WorkerPool();
size_t WorkerCount();

// Runs `fn` on the worker pool; the awaiting coroutine resumes on its own executor once `fn`
// has returned. An exception from `fn` is rethrown in the caller.
boost::asio::awaitable<void> OffIo(std::function<void()> fn);

// Runs `fn` on the worker pool once `d` has passed; no thread waits meanwhile.
void After(std::chrono::milliseconds d, std::function<void()> fn);

// Waits without holding a thread.
boost::asio::awaitable<void> Sleep(std::chrono::milliseconds d);

// Runs a task of its own on the I/O context; an exception that escapes it is logged with
// `what`. The task is made by `start` on the context.
void Spawn(std::function<boost::asio::awaitable<void>()> start, std::string what);

// A feeder whose bytes come from `read` (at least one byte, 0 at the end of the stream), awaited
// in a task of its own on the I/O pool, one read after the other: the next read waits until
// what came has been fed. An exception that escapes ends it as "<what>: " and its text.
std::shared_ptr<Feeder> ReadFeeder(
    std::function<boost::asio::awaitable<Result<size_t>>(MutableBytes)> read, std::string what);

// True on a thread of the I/O pool, where nothing may block.
bool OnIoThread();

// A TCP or TLS byte stream of the network layer. The coroutine forms may be awaited from any
// executor; the blocking forms (Reader, Writer) are for a thread of its own, such as a
// producer's, and fail on an I/O thread. One reader at a time; writes from several tasks are
// serialised whole, so two never interleave. A passed deadline (kTimeout) closes the stream.
class NetStream : public Reader, public Writer, public Closer {
 public:
  // At least one byte, up to dst.size(); kEndOfStream when the peer has finished, kClosed after
  // Close.
  virtual boost::asio::awaitable<Result<size_t>> ReadSome(MutableBytes dst,
                                                          std::chrono::milliseconds timeout) = 0;
  virtual boost::asio::awaitable<Status> WriteAll(Bytes src,
                                                  std::chrono::milliseconds timeout) = 0;
  // Any thread; wakes the waits of the stream.
  Status Close() override = 0;
  virtual std::string RemoteAddr() const = 0;  // "127.0.0.1:5000"
  virtual std::string LocalAddr() const = 0;
  virtual bool Tls() const = 0;
};

// A response body as it arrives. ReadSome is for coroutines; Read (Reader) is its blocking form
// for a thread of its own and reports the end as EOF. Close lets go of the connection.
class HttpBody : public Reader, public Closer {
 public:
  // Up to dst.size() bytes, 0 at the end of the body; kTimeout when nothing came within the
  // read deadline, kClosed after Close.
  virtual boost::asio::awaitable<Result<size_t>> ReadSome(MutableBytes dst) = 0;
  virtual void SetReadTimeout(std::chrono::milliseconds timeout) = 0;
  // The rest of the body; more than `limit` bytes is an error.
  boost::asio::awaitable<Result<std::string>> ReadAll(size_t limit);
};

// One request of the shared HTTP(S) client.
struct HttpCall {
  std::string method = "GET";
  std::string url;  // "http://host:port/path?query" or "https://..."
  Headers header;
  std::string body;
  // Connect, TLS handshake, sending and the answer's head; with Fetch the whole exchange.
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
  // Each read of a streamed body (OpenHttp).
  std::chrono::milliseconds read_timeout{std::chrono::seconds(15)};
  size_t body_limit = 16 * 1024 * 1024;  // Fetch only: a larger body is an error
  bool verify_tls = true;
  int max_redirects = 10;
};

struct HttpAnswer {
  unsigned status = 0;
  std::string reason;
  Headers header;
  std::string body;
};

// An answer whose body streams.
struct HttpOpened {
  unsigned status = 0;
  std::string reason;
  Headers header;
  std::string url;                   // the address that answered, after redirects
  std::shared_ptr<HttpBody> body;    // never null; empty for a 101 and for HEAD
  std::shared_ptr<NetStream> conn;   // the exchange's connection, for a caller that keeps it
};

// Sends the request and reads the answer's head, following redirects (at most
// `max_redirects`); the body is read as it arrives. Bytes that came after the head stay
// readable from `conn`, so a protocol switch (101) loses nothing.
boost::asio::awaitable<Result<HttpOpened>> OpenHttp(HttpCall call);

// The whole answer at once, its body at most `body_limit`.
boost::asio::awaitable<Result<HttpAnswer>> Fetch(HttpCall call);
// Fetch for a thread that is not an I/O thread; blocks until it is done.
Result<HttpAnswer> FetchBlocking(HttpCall call);

}  // namespace vidaro::core

#endif  // VIDARO_CORE_NET_H_
