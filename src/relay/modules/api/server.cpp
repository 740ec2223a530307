#include "relay/modules/api/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/log.h"

namespace vidaro::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kHeaderTimeout = 5s;   // request headers, as the relay always had it
constexpr auto kBodyTimeout = 30s;
constexpr auto kWriteTimeout = 30s;
constexpr auto kWsWriteTimeout = 5s;
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kBodyLimit = 16 * 1024 * 1024;
constexpr size_t kMaxHandlerThreads = 512;

void LogException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    tiltara::app::Log(std::string("[api] task failed: ") + ex.what());
  }
}

// Threads for blocking handlers: grows on demand up to a cap, idle threads leave after a while.
class BlockingPool {
 public:
  bool Submit(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (idle_ == 0) {
      if (threads_ >= kMaxHandlerThreads) return false;
      threads_++;
      std::thread([this] { Work(); }).detach();
    }
    tasks_.push_back(std::move(fn));
    cv_.notify_one();
    return true;
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      idle_++;
      bool got = cv_.wait_for(lock, 30s, [this] { return !tasks_.empty(); });
      idle_--;
      if (!got) break;
      auto fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        tiltara::app::Log(std::string("[api] handler failed: ") + e.what());
      }
      lock.lock();
    }
    threads_--;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0, idle_ = 0;
};

BlockingPool& Handlers() {
  static BlockingPool* pool = new BlockingPool();  // its threads may outlive every server
  return *pool;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool TransientAcceptError(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::connection_aborted || ec == errc::interrupted ||
         ec == errc::resource_unavailable_try_again || ec == errc::protocol_error ||
         ec == errc::operation_not_permitted || ec == errc::timed_out ||
         ec == asio::error::connection_reset;
}

using WsStream = websocket::stream<beast::tcp_stream>;

// A WebSocket handed to a blocking handler; each call runs on the connection's strand.
class WsConn : public core::WebSocket, public std::enable_shared_from_this<WsConn> {
 public:
  explicit WsConn(WsStream ws) : ws_(std::move(ws)) {}

  Result<Message> Read() override {
    auto f = asio::co_spawn(ws_.get_executor(), DoRead(shared_from_this()), asio::use_future);
    ReadOutcome r = f.get();
    if (!r.error.empty()) return Error(r.error);
    return std::move(r.message);
  }
  Status WriteText(std::string_view text) override { return Write(false, std::string(text)); }
  Status WriteBinary(core::Bytes data) override {
    return Write(true, std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  void Close() override {
    auto f = asio::co_spawn(ws_.get_executor(), DoClose(shared_from_this()), asio::use_future);
    f.wait();
  }

 private:
  Status Write(bool binary, std::string data) {
    std::lock_guard lock(write_mu_);
    auto f = asio::co_spawn(ws_.get_executor(),
                            DoWrite(shared_from_this(), binary, std::move(data)),
                            asio::use_future);
    return f.get();
  }

  struct ReadOutcome {
    Message message;
    std::string error;
  };

  static asio::awaitable<ReadOutcome> DoRead(std::shared_ptr<WsConn> self) {
    beast::flat_buffer buf;
    ReadOutcome r;
    auto [ec, n] = co_await self->ws_.async_read(buf, kTuple);
    if (ec) {
      // A close frame without a status reads as 1005, the number RFC 6455 gives it.
      const auto code = self->ws_.reason().code;
      r.error = ec == websocket::error::closed
                    ? "websocket: close " + std::to_string(code == 0 ? 1005 : code)
                    : ec.message();
      co_return r;
    }
    r.message.binary = self->ws_.got_binary();
    r.message.data = beast::buffers_to_string(buf.data());
    co_return r;
  }

  static asio::awaitable<Status> DoWrite(std::shared_ptr<WsConn> self, bool binary,
                                         std::string data) {
    self->ws_.binary(binary);
    asio::steady_timer timer(self->ws_.get_executor(), kWsWriteTimeout);
    auto result = co_await (self->ws_.async_write(asio::buffer(data), kTuple) ||
                            timer.async_wait(kTuple));
    if (result.index() == 1) {
      beast::get_lowest_layer(self->ws_).close();
      co_return Error("websocket: write timeout");
    }
    auto [ec, n] = std::get<0>(result);
    if (ec) co_return Error(ec.message());
    co_return Status();
  }

  static asio::awaitable<void> DoClose(std::shared_ptr<WsConn> self) {
    if (!self->ws_.is_open()) co_return;
    asio::steady_timer timer(self->ws_.get_executor(), 2s);
    co_await (self->ws_.async_close(websocket::close_code::normal, kTuple) ||
              timer.async_wait(kTuple));
    beast::get_lowest_layer(self->ws_).close();
  }

  WsStream ws_;
  std::mutex write_mu_;
};

// One step asked of the connection by the handler's thread.
struct Op {
  enum Kind { kStart, kChunk, kFinish, kUpgrade } kind;
  std::string data;
  std::promise<Status> done;
  std::promise<Result<std::shared_ptr<core::WebSocket>>> ws;
};
using OpPtr = std::shared_ptr<Op>;
using OpChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, OpPtr)>;
using ChannelService = asio::experimental::detail::channel_service<asio::detail::posix_mutex>;

// The ResponseWriter a handler sees; lives on the handler's thread.
class Exchange : public core::ResponseWriter {
 public:
  explicit Exchange(std::shared_ptr<OpChannel> ch) : ch_(std::move(ch)) {}

  core::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (!wrote_header_) {
      status_ = status;
      wrote_header_ = true;
    }
  }
  core::IoResult Write(core::Bytes data) override {
    if (upgraded_) return {0, Error("http: connection has been hijacked")};
    WriteHeader(200);
    if (!streaming_) {
      body_.append(reinterpret_cast<const char*>(data.data()), data.size());
      return {data.size(), {}};
    }
    auto op = std::make_shared<Op>();
    op->kind = Op::kChunk;
    op->data.assign(reinterpret_cast<const char*>(data.data()), data.size());
    Status s = Send(op);
    return {s.ok() ? data.size() : 0, s};
  }
  void Flush() override {
    if (streaming_ || upgraded_) return;
    WriteHeader(200);
    streaming_ = true;
    auto op = std::make_shared<Op>();
    op->kind = Op::kStart;
    op->data = std::move(body_);
    (void)Send(op);
  }
  Result<std::shared_ptr<core::WebSocket>> Upgrade() override {
    if (streaming_ || upgraded_) return Error("http: response already started");
    auto op = std::make_shared<Op>();
    op->kind = Op::kUpgrade;
    auto f = op->ws.get_future();
    if (!Post(op)) return Error("http: connection closed");
    auto ws = f.get();
    upgraded_ = ws.ok();
    return ws;
  }
  void Finish() {
    auto op = std::make_shared<Op>();
    op->kind = Op::kFinish;
    op->data = std::move(body_);
    (void)Send(op);
  }

  int status() const { return status_; }
  const core::Headers& headers() const { return header_; }

 private:
  bool Post(const OpPtr& op) {
    try {
      ch_->async_send(boost::system::error_code{}, op, asio::use_future).get();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  Status Send(const OpPtr& op) {
    auto f = op->done.get_future();
    if (!Post(op)) return Error("http: connection closed");
    return f.get();
  }

  std::shared_ptr<OpChannel> ch_;
  core::Headers header_;
  std::string body_;
  int status_ = 200;
  bool wrote_header_ = false, streaming_ = false, upgraded_ = false;
};

}  // namespace

struct Server::Impl {
  // Handlers still running; Stop lets them finish while the connections can still answer.
  std::mutex active_mu;
  std::condition_variable active_cv;
  int active = 0;

  void HandlerDone() {
    std::lock_guard lock(active_mu);
    active--;
    active_cv.notify_all();
  }

  asio::io_context ioc{2};
  // The channels' service is made before any other, so it is destroyed after them: a session
  // frame still pending when the context goes destroys its channel during the scheduler's
  // shutdown, which must find that service alive.
  [[maybe_unused]] ChannelService& channel_service =
      asio::use_service<ChannelService>(ioc);
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  core::HttpHandler handler;
  std::function<void(const Error&)> on_fatal;

  // The response a finished handler left, for the non-streaming case.
  static bhttp::response<bhttp::string_body> MakeResponse(const Exchange& ex, std::string body,
                                                           unsigned version, bool keep_alive) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(ex.status()), version};
    for (const auto& [k, v] : ex.headers().All()) res.insert(k, v);
    if (!body.empty() && !ex.headers().Has("Content-Type")) {
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res.body() = std::move(body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
  }

  static core::Request MakeView(const bhttp::request<bhttp::string_body>& req,
                                const std::string& remote, bool& ok) {
    core::Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.remote_addr = remote;
    for (const auto& f : req) r.header.Add(std::string(f.name_string()), std::string(f.value()));
    r.body = req.body();
    auto u = boost::urls::parse_origin_form(r.target);
    ok = u.has_value();
    if (!ok) return r;
    r.path = u->path();
    r.raw_query = std::string(u->encoded_query());
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    for (const auto& p : u->params(opts)) r.query[p.key].push_back(p.has_value ? p.value : "");
    return r;
  }

  // The server outlives every task (Stop joins the threads, then the context goes).
  static asio::awaitable<void> Session(Impl* self, tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    const std::string remote = [&] {
      boost::system::error_code ec;
      auto ep = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
      return ec ? std::string() : FormatEndpoint(ep);
    }();
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      stream.expires_after(kHeaderTimeout);
      if (auto [ec, n] = co_await bhttp::async_read_header(stream, buf, parser, kTuple); ec) {
        break;
      }
      if (!parser.is_done()) {
        stream.expires_after(kBodyTimeout);
        if (auto [ec, n] = co_await bhttp::async_read(stream, buf, parser, kTuple); ec) break;
      }
      auto req = parser.release();
      const bool keep_alive = req.keep_alive();
      bool ok = false;
      core::Request view = MakeView(req, remote, ok);
      if (!ok) {
        bhttp::response<bhttp::string_body> res{bhttp::status::bad_request, req.version()};
        res.body() = "400 Bad Request";
        res.keep_alive(false);
        res.prepare_payload();
        stream.expires_after(kWriteTimeout);
        co_await bhttp::async_write(stream, res, kTuple);
        break;
      }

      auto ch = std::make_shared<OpChannel>(stream.get_executor(), 1);
      auto ex = std::make_shared<Exchange>(ch);
      auto handler = self->handler;
      {
        std::lock_guard lock(self->active_mu);
        self->active++;
      }
      bool submitted = Handlers().Submit([self, ex, handler, view = std::move(view)]() mutable {
        try {
          handler(*ex, view);
        } catch (const std::exception& e) {
          tiltara::app::Log(std::string("[api] handler failed: ") + e.what());
        }
        ex->Finish();
        // The exchange holds a channel of the server's context; it goes before Stop may
        // destroy that context.
        ex.reset();
        self->HandlerDone();
      });
      if (!submitted) {
        self->HandlerDone();
        bhttp::response<bhttp::string_body> res{bhttp::status::service_unavailable,
                                                req.version()};
        res.keep_alive(false);
        res.prepare_payload();
        stream.expires_after(kWriteTimeout);
        co_await bhttp::async_write(stream, res, kTuple);
        break;
      }

      bool streaming = false, failed = false, upgraded = false;
      for (;;) {
        auto [ec, op] = co_await ch->async_receive(kTuple);
        if (ec) {
          failed = true;
          break;
        }
        if (op->kind == Op::kUpgrade) {
          if (streaming || failed || !websocket::is_upgrade(req)) {
            op->ws.set_value(Error("websocket: not an upgrade request"));
            continue;
          }
          stream.expires_never();
          WsStream ws(std::move(stream));
          ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
          ws.read_message_max(16 * 1024 * 1024);
          auto [aec] = co_await ws.async_accept(req, kTuple);
          if (aec) {
            op->ws.set_value(Error("websocket: " + aec.message()));
          } else {
            op->ws.set_value(std::shared_ptr<core::WebSocket>(std::make_shared<WsConn>(std::move(ws))));
          }
          upgraded = true;
          continue;  // the stream is gone; wait for the handler to finish
        }
        if (upgraded || failed) {
          op->done.set_value(Error("http: connection closed"));
          if (op->kind == Op::kFinish) break;
          continue;
        }
        stream.expires_after(kWriteTimeout);
        boost::system::error_code wec;
        if (op->kind == Op::kStart) {
          bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(ex->status()),
                                                 req.version()};
          for (const auto& [k, v] : ex->headers().All()) res.insert(k, v);
          res.chunked(true);
          res.keep_alive(false);
          bhttp::response_serializer<bhttp::empty_body> sr{res};
          std::tie(wec, std::ignore) = co_await bhttp::async_write_header(stream, sr, kTuple);
          if (!wec && !op->data.empty()) {
            std::tie(wec, std::ignore) = co_await asio::async_write(
                stream, bhttp::make_chunk(asio::buffer(op->data)), kTuple);
          }
          streaming = true;
        } else if (op->kind == Op::kChunk) {
          if (!op->data.empty()) {
            std::tie(wec, std::ignore) = co_await asio::async_write(
                stream, bhttp::make_chunk(asio::buffer(op->data)), kTuple);
          }
        } else if (streaming) {  // kFinish
          std::tie(wec, std::ignore) =
              co_await asio::async_write(stream, bhttp::make_chunk_last(), kTuple);
        } else {
          auto res = MakeResponse(*ex, std::move(op->data), req.version(), keep_alive);
          if (req.method() == bhttp::verb::head) res.body().clear();
          std::tie(wec, std::ignore) = co_await bhttp::async_write(stream, res, kTuple);
        }
        if (wec) failed = true;
        op->done.set_value(wec ? Status(Error(wec.message())) : Status());
        if (op->kind == Op::kFinish) break;
      }
      if (upgraded || failed || streaming || !keep_alive) break;
    }
    if (beast::get_lowest_layer(stream).socket().is_open()) {
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  static asio::awaitable<void> Accept(Impl* self) {
    auto backoff = 0ms;
    for (;;) {
      auto [ec, sock] = co_await self->acceptor.async_accept(asio::make_strand(self->ioc), kTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        if (!TransientAcceptError(ec)) {
          if (self->on_fatal) self->on_fatal(Error(ec.message()));
          co_return;
        }
        // Out of descriptors or similar: wait a little and go on accepting.
        backoff = backoff == 0ms ? 5ms : std::min(backoff * 2, std::chrono::milliseconds(1s));
        tiltara::app::Log("[api] accept: " + ec.message() + "; retrying in " +
                          std::to_string(backoff.count()) + "ms");
        asio::steady_timer t(self->ioc, backoff);
        co_await t.async_wait(kTuple);
        continue;
      }
      backoff = 0ms;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, Session(self, std::move(sock)), LogException);
    }
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, uint16_t port) {
  auto impl = std::make_shared<Impl>();
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return Error("listen tcp: lookup " + host + ": " + ec.message());
    ep = tcp::endpoint(addr, port);
  }
  auto open = [&](const tcp::endpoint& e) {
    impl->acceptor.close(ec);
    impl->acceptor.open(e.protocol(), ec);
    if (ec) return false;
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (e.protocol() == tcp::v6()) impl->acceptor.set_option(asio::ip::v6_only(!host.empty()), ec);
    impl->acceptor.bind(e, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  bool ok = open(ep);
  if (!ok && host.empty() && ec == asio::error::address_family_not_supported) {
    ok = open(tcp::endpoint(tcp::v4(), port));  // no IPv6 on this machine
  }
  if (!ok) {
    return Error("listen tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                 ":" + std::to_string(port) + ": bind: " + ec.message());
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Serve(core::HttpHandler handler, std::function<void(const Error&)> on_fatal) {
  impl_->handler = std::move(handler);
  impl_->on_fatal = std::move(on_fatal);
  asio::co_spawn(impl_->ioc, Impl::Accept(impl_.get()), LogException);
  for (int i = 0; i < 2; i++) {
    impl_->threads.emplace_back([impl = impl_] {
      for (;;) {
        try {
          impl->ioc.run();
          return;
        } catch (const std::exception& e) {
          tiltara::app::Log(std::string("[api] io failed: ") + e.what());
        }
      }
    });
  }
}

void Server::Stop() {
  if (!impl_) return;
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  {
    // Bounded: a handler that never returns must not hold the stop for ever.
    std::unique_lock lock(impl->active_mu);
    impl->active_cv.wait_for(lock, 5s, [impl] { return impl->active == 0; });
  }
  impl->ioc.stop();
  for (auto& t : impl->threads) {
    if (t.joinable()) t.join();
  }
  impl->threads.clear();
  boost::system::error_code ec;
  impl->acceptor.close(ec);
}

}  // namespace vidaro::api
