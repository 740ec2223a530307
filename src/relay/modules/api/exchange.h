// One request as a handler sees it: the body it pulls from the socket (RequestBody), the
// ResponseWriter it answers through (Exchange) and the request view (MakeView). The answer
// itself is written by the session once the handler has returned, unless the handler streams
// or upgrades.
//
// Threads: all of it runs on the connection's strand, inside the handler's coroutine or the
// session's; nothing here is shared with other threads except the outputs that Stream drains
// (their Take takes the output's own lock; no lock of ours is held meanwhile).
#ifndef VIDARO_MODULES_API_EXCHANGE_H_
#define VIDARO_MODULES_API_EXCHANGE_H_

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "relay/core/http.h"
#include "relay/core/registry.h"
#include "relay/core/signal.h"
#include "relay/modules/api/conn.h"

namespace vidaro::api {

class WsConn;

// The request body, pulled by the handler straight from the socket.
class RequestBody : public core::Body {
 public:
  explicit RequestBody(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  asio::awaitable<Result<size_t>> Read(core::MutableBytes dst) override;
  void SetLimit(size_t limit) override { limit_ = limit; }

 private:
  std::shared_ptr<Conn> c_;
  size_t limit_ = core::Registry::kBodyLimit;
  size_t read_ = 0;
};

// The ResponseWriter a handler sees; lives in the session's frame while the handler runs.
class Exchange : public core::ResponseWriter {
 public:
  Exchange(std::shared_ptr<Conn> c, bool head) : c_(std::move(c)), head_(head) {}

  core::Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  core::IoResult Write(core::Bytes data) override;
  // For HEAD only the head of the stream is answered (by Answer), and `out` is not read: the
  // client asked for no body, and the connection stays for its next request.
  asio::awaitable<Status> Stream(std::shared_ptr<core::Output> out) override;
  asio::awaitable<Result<std::shared_ptr<core::WebSocket>>> Upgrade() override;
  asio::awaitable<Status> ClientGone() override;

  bool upgraded() const { return upgraded_; }
  // A body went out (or is going out) as a stream: the connection ends with it.
  bool streamed() const { return streaming_ && !head_; }
  // The handler asked for the connection to end after its answer ("Connection: close").
  bool closes() const;
  void CloseWebSocket();

  // Writes the buffered answer, or the head of a stream answered to HEAD; false when the
  // write failed.
  asio::awaitable<bool> Answer(unsigned version, bool keep_alive);

 private:
  asio::awaitable<Status> WriteChunks(std::shared_ptr<core::Output> out,
                                      std::shared_ptr<core::Signal> sig);

  std::shared_ptr<Conn> c_;
  const bool head_;
  std::shared_ptr<WsConn> ws_;
  core::Headers header_;
  std::string body_;
  int status_ = 200;
  bool wrote_header_ = false, streaming_ = false, upgraded_ = false;
};

// The handler's view of the request; `ok` is false when the target does not parse.
core::Request MakeView(const Parser::value_type& req, const std::string& remote, bool& ok);

}  // namespace vidaro::api

#endif  // VIDARO_MODULES_API_EXCHANGE_H_
