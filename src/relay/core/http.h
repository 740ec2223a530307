#ifndef VIDARO_CORE_HTTP_H_
#define VIDARO_CORE_HTTP_H_

// HTTP header fields and the request and response views that handlers see.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/core/io.h"

namespace vidaro::core {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  std::string Get(std::string_view name) const;  // the first value, or ""
  bool Has(std::string_view name) const;
  void Set(std::string name, std::string value);  // replaces every earlier one
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

using Query = std::map<std::string, std::vector<std::string>>;

class Output;

// A request body as it arrives; the handler pulls it. A body left unread is drained (within a
// small bound) or the connection closes after the answer.
class Body {
 public:
  virtual ~Body() = default;
  // Up to dst.size() bytes, 0 at the end of the body; an error when the body breaks off, its
  // wait passes the deadline or the body passes its limit.
  virtual boost::asio::awaitable<Result<size_t>> Read(MutableBytes dst) = 0;
  // The largest body this route takes (the route's limit, set before the first Read).
  virtual void SetLimit(size_t limit) = 0;
  // The whole body (at most the limit).
  boost::asio::awaitable<Result<std::string>> ReadAll();
};

// The relay's view of one HTTP request; no server types leak into handlers.
struct Request {
  std::string method;       // "GET"
  std::string target;       // "/api/streams?src=x"
  std::string path;         // "/api/streams" (percent-decoded)
  std::string raw_query;    // "src=x"
  Query query;              // decoded, values in order
  Headers header;
  std::shared_ptr<Body> body;  // never null from the server; read on the connection's strand
  std::string remote_addr;  // "127.0.0.1:5000", "[::1]:5000"
  bool local_socket = false;

  // The first value of a query key, or "".
  std::string QueryValue(std::string_view key) const;
};

// A WebSocket connection handed to a handler after an upgrade. Everything the client receives
// leaves through the connection's one ordered writer.
class WebSocket {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };
  virtual ~WebSocket() = default;
  // The next message; from the handler's coroutine (the connection's strand) only.
  virtual boost::asio::awaitable<Result<Message>> Read() = 0;
  // Queues one message for the writer; any thread, never blocks. False when the connection is
  // gone (or its client reads so little that the queue passed its bound: then it is closed).
  virtual bool Send(bool binary, std::string data) = 0;
  // The writer drains `out` (one binary message per chunk), after what was sent before it, until
  // the output ends or the connection closes.
  virtual void Attach(std::shared_ptr<Output> out) = 0;
  virtual void Close() = 0;
  // Completes when the client has gone (its close frame or the connection's end, seen however
  // many messages it sent before), for awaiting alongside a handler's long wait; cancellable.
  // Messages it sent that no Read has taken yet are then dropped: the next Read gets the end.
  // From the connection's strand, while no Read runs. Without a connection to watch it
  // completes only when cancelled.
  virtual boost::asio::awaitable<Status> ClientGone();
};

// Waits until the awaiting task is cancelled (for a watch that has nothing left to watch).
boost::asio::awaitable<void> UntilCancelled();

// How a handler answers. Written bytes are kept until the handler returns, unless it streams.
class ResponseWriter : public Writer {
 public:
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  IoResult Write(Bytes data) override = 0;
  IoResult Write(std::string_view text) { return Write(AsBytes(text)); }
  // Sends the status and headers at once and streams `out` as the body (chunked) through the
  // connection's one writer, until the output ends, a write fails or the client goes.
  virtual boost::asio::awaitable<Status> Stream(std::shared_ptr<Output> out) = 0;
  // Turns the request into a WebSocket (the answer is the upgrade); the handler keeps it.
  virtual boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> Upgrade() = 0;
  // Completes when the client has gone: its side of the connection has ended (end of stream or
  // an error), never because it sent more (a pipelined request is kept and answered after this
  // one). For awaiting alongside a long wait; cancellable. Once it has completed the server
  // answers nothing more on the connection. Without a connection to watch it completes only
  // when cancelled.
  virtual boost::asio::awaitable<Status> ClientGone();
};

// A handler runs on its connection's strand: it never blocks (blocking work goes through
// core::OffIo), and its request is its own copy.
using HttpHandler = std::function<boost::asio::awaitable<void>(Request r, ResponseWriter& w)>;

// Plain-text error answer: the status and the text followed by a newline.
void HttpError(ResponseWriter& w, std::string_view text, int status);

}  // namespace vidaro::core

#endif  // VIDARO_CORE_HTTP_H_
