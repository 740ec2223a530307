// The relay's HTTP server: accepting, one session coroutine per connection that reads each
// request, runs the route handler and writes its answer, and a bounded stop. The exchange with
// one handler is in exchange.cpp, the WebSocket after an upgrade in ws_conn.cpp.
//
// Threads: Accept runs on the acceptor's I/O context, each Session on its connection's strand
// (the handler is awaited there, as a coroutine); Serve and Stop are called from outside the I/O
// pool. Stop posts the closing of each connection to its strand and waits, bounded, for the
// sessions to end. Locks: Impl::mu (connections and the session count) is a leaf, never held
// across a wait of the network.
#include "relay/modules/api/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "app/log.h"
#include "relay/core/awaitable.h"
#include "relay/core/net.h"
#include "relay/core/socket.h"
#include "relay/modules/api/conn.h"
#include "relay/modules/api/exchange.h"

namespace vidaro::api {

using namespace std::chrono_literals;
using core::kTuple;

void LogException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    tiltara::app::Log(std::string("[api] task failed: ") + ex.what());
  }
}

namespace {

constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kDrainLimit = 64 * 1024;  // an unread body this small is read past for keep-alive
// After an answer that leaves part of a body unread, the connection is closed only once the
// client has stopped sending (or these bounds pass): closing with its bytes still arriving
// resets the connection, and the reset destroys the answer before the client has read it.
constexpr auto kLingerTime = 10s;           // the whole wait
constexpr auto kLingerWait = 2s;            // each wait for more of the body
constexpr size_t kLingerLimit = 64u << 20;  // bytes read past, at most

// The status that answers a request head the parser refused, or none when the client ended
// or fell silent (nothing to answer). A head past the limit before its request line has
// parsed has a target too long; past it later, headers too large.
std::optional<bhttp::status> RefusalStatus(const beast::error_code& ec, const Parser& parser) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return std::nullopt;
  }
  switch (static_cast<bhttp::error>(ec.value())) {
    case bhttp::error::end_of_stream:
    case bhttp::error::partial_message:
    case bhttp::error::need_more:
    case bhttp::error::need_buffer:
      return std::nullopt;
    case bhttp::error::header_limit:
    case bhttp::error::buffer_overflow:
      return parser.get().target().empty() ? bhttp::status::uri_too_long
                                           : bhttp::status::request_header_fields_too_large;
    default:
      return bhttp::status::bad_request;
  }
}

// Answers a refused request head; the connection closes after it.
asio::awaitable<void> Refuse(std::shared_ptr<Conn> c, bhttp::status status) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " +
               std::string(bhttp::obsolete_reason(status)) + "\n";
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.prepare_payload();
  c->stream.expires_after(kWriteTimeout);
  co_await bhttp::async_write(c->stream, res, kTuple);
}

// Reads past a small body nobody read, so that the connection can serve the next request.
asio::awaitable<bool> Drain(std::shared_ptr<Conn> c) {
  Parser& p = *c->parser;
  if (p.is_done()) co_return true;
  auto len = p.content_length();
  if (!len || *len > kDrainLimit || c->expect_continue) co_return false;
  std::array<uint8_t, 4096> scratch;
  while (!p.is_done()) {
    p.get().body().data = scratch.data();
    p.get().body().size = scratch.size();
    c->stream.expires_after(kHeaderTimeout);
    auto [ec, n] = co_await bhttp::async_read_some(c->stream, c->buf, p, kTuple);
    if (ec && ec != bhttp::error::need_buffer) co_return false;
  }
  co_return true;
}

// The answer is out and our side is shut: reads and drops what the client still sends until it
// closes too, within the bounds above.
asio::awaitable<void> Linger(std::shared_ptr<Conn> c) {
  std::array<uint8_t, 64 * 1024> scratch;
  const auto end = std::chrono::steady_clock::now() + kLingerTime;
  size_t total = 0;
  while (total < kLingerLimit) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) break;
    c->stream.expires_after(std::min<std::chrono::steady_clock::duration>(left, kLingerWait));
    auto [ec, n] = co_await c->stream.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    total += n;
  }
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  std::optional<tcp::acceptor> acceptor;
  core::HttpHandler handler;
  std::function<void(const Error&)> on_fatal;

  // Live connections, so Stop can end them and wait until their handlers have returned.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::weak_ptr<Conn>> conns;
  int sessions = 0;
  bool stopped = false;

  void Join(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    sessions++;
    std::erase_if(conns, [](const auto& w) { return w.expired(); });
    conns.push_back(c);
  }
  void Leave() {
    std::lock_guard lock(mu);
    sessions--;
    cv.notify_all();
  }

  static asio::awaitable<void> Session(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c) {
    const std::string remote = [&] {
      boost::system::error_code ec;
      auto ep = c->stream.socket().remote_endpoint(ec);
      return ec ? std::string() : core::FormatEndpoint(ep);
    }();
    bool body_left = false;  // the last request's body was not read to its end
    for (;;) {
      c->parser.emplace();
      c->parser->header_limit(kHeaderLimit);
      c->parser->body_limit(boost::none);  // the route's limit is the body reader's
      c->continue_sent = false;
      c->stream.expires_after(kHeaderTimeout);
      if (auto [ec, n] = co_await bhttp::async_read_header(c->stream, c->buf, *c->parser, kTuple);
          ec) {
        // A request the parser refused is told why; a client that went or fell silent is not.
        if (const auto status = RefusalStatus(ec, *c->parser)) {
          co_await Refuse(c, *status);
          body_left = true;  // what it sent behind is unread: linger before closing
        }
        break;
      }
      const auto& req = c->parser->get();
      const unsigned version = req.version();
      bool keep_alive = req.keep_alive();
      const bool head = req.method() == bhttp::verb::head;
      c->expect_continue = beast::iequals(req[bhttp::field::expect], "100-continue");
      bool ok = false;
      core::Request view = MakeView(req, remote, ok);
      if (!ok) {
        bhttp::response<bhttp::string_body> res{bhttp::status::bad_request, version};
        res.body() = "400 Bad Request";
        res.keep_alive(false);
        res.prepare_payload();
        c->stream.expires_after(kWriteTimeout);
        co_await bhttp::async_write(c->stream, res, kTuple);
        body_left = !c->parser->is_done();
        break;
      }
      view.body = std::make_shared<RequestBody>(c);

      Exchange ex(c, head);
      try {
        co_await self->handler(std::move(view), ex);
      } catch (const std::exception& e) {
        tiltara::app::Log(std::string("[api] handler failed: ") + e.what());
      }
      if (ex.upgraded()) {
        ex.CloseWebSocket();  // the handler is done with it: the writer says goodbye
        co_return;
      }
      if (c->gone) break;  // the client has ended its side: nothing more is answered
      if (ex.streamed()) {
        body_left = !c->parser->is_done();
        break;
      }
      // A handler may end the connection after its answer (one picture, then close). A HEAD
      // answer has no body to end, so there the client's choice holds and what it sent behind
      // is answered too.
      if (!head && ex.closes()) keep_alive = false;
      if (keep_alive && !co_await Drain(c)) keep_alive = false;
      body_left = !c->parser->is_done();
      if (!co_await ex.Answer(version, keep_alive)) break;
      if (!keep_alive) break;
    }
    if (c->stream.socket().is_open()) {
      boost::system::error_code ec;
      c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      if (!ec && body_left && !c->gone) co_await Linger(c);
    }
  }

  static asio::awaitable<void> Accept(std::shared_ptr<Impl> self) {
    auto backoff = 0ms;
    for (;;) {
      auto place = core::TakeIoPlace();
      auto [ec, sock] =
          co_await self->acceptor->async_accept(asio::make_strand(place->context), kTuple);
      if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) co_return;
      if (ec) {
        if (!core::TransientAcceptError(ec)) {
          if (self->on_fatal) self->on_fatal(Error(ec.message()));
          co_return;
        }
        // Out of descriptors or similar: wait a little and go on accepting.
        backoff = core::NextAcceptPause(backoff);
        tiltara::app::Log("[api] accept: " + ec.message() + "; retrying in " +
                          std::to_string(backoff.count()) + "ms");
        co_await core::Sleep(backoff);
        continue;
      }
      backoff = 0ms;
      auto ex = sock.get_executor();
      auto c = std::make_shared<Conn>(std::move(sock), std::move(place));
      self->Join(c);
      asio::co_spawn(ex, Session(self, c), [self](std::exception_ptr e) {
        LogException(e);
        self->Leave();
      });
    }
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, uint16_t port) {
  auto acceptor = core::ListenTcp(host, port);
  if (!acceptor) return acceptor.error();
  auto impl = std::make_shared<Impl>();
  impl->acceptor.emplace(std::move(*acceptor));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Serve(core::HttpHandler handler, std::function<void(const Error&)> on_fatal) {
  impl_->handler = std::move(handler);
  impl_->on_fatal = std::move(on_fatal);
  asio::co_spawn(impl_->acceptor->get_executor(), Impl::Accept(impl_), LogException);
}

void Server::Stop() {
  if (!impl_) return;
  auto impl = impl_;
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(impl->mu);
    if (impl->stopped) return;
    impl->stopped = true;
    for (const auto& w : impl->conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  asio::post(impl->acceptor->get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor->close(ec);
  });
  // Each connection ends on its own strand; handlers see their sockets fail and return.
  for (const auto& c : live) {
    asio::post(c->ex, [c] {
      if (c->close_ws) {
        c->close_ws();  // the socket lives in the WebSocket now
        return;
      }
      boost::system::error_code ec;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      c->stream.socket().close(ec);
    });
  }
  // Bounded: a handler that never returns must not hold the stop for ever.
  std::unique_lock lock(impl->mu);
  impl->cv.wait_for(lock, 5s, [&] { return impl->sessions == 0; });
}

}  // namespace vidaro::api
