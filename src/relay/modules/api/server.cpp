#include "relay/modules/api/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "app/log.h"
#include "relay/core/awaitable.h"
#include "relay/core/net.h"
#include "relay/core/output.h"
#include "relay/core/registry.h"
#include "relay/core/signal.h"
#include "relay/core/socket.h"

// A WebSocket over the buffered layer closes as one over its socket does.
namespace boost::beast {
template <class TeardownHandler>
void async_teardown(role_type role,
                    buffered_read_stream<asio::ip::tcp::socket, flat_buffer>& s,
                    TeardownHandler&& handler) {
  websocket::async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}
inline void teardown(role_type role, buffered_read_stream<asio::ip::tcp::socket, flat_buffer>& s,
                     error_code& ec) {
  websocket::teardown(role, s.next_layer(), ec);
}
}  // namespace boost::beast

namespace vidaro::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

using core::kTuple;
constexpr auto kHeaderTimeout = 5s;  // request headers, as the relay always had it
constexpr auto kBodyTimeout = 30s;   // each wait for more of a body
constexpr auto kWriteTimeout = 30s;
constexpr auto kWsWriteTimeout = 5s;
constexpr auto kWsWatchPeriod = 1s;  // how often the write watchdog looks
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kDrainLimit = 64 * 1024;  // an unread body this small is read past for keep-alive
constexpr size_t kWsQueueLimit = 16 * 1024 * 1024;  // replies queued for a client that reads none

void LogException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    tiltara::app::Log(std::string("[api] task failed: ") + ex.what());
  }
}

using Parser = bhttp::request_parser<bhttp::buffer_body>;
// The socket under a WebSocket, with the bytes that arrived behind the upgrade request's head
// read first. The bare socket: the WebSocket keeps its own timers, and the writer its watchdog.
using WsLayer = beast::buffered_read_stream<tcp::socket, beast::flat_buffer>;
using WsStream = websocket::stream<WsLayer>;

// Buffers of a chunk without copying its payload.
std::array<asio::const_buffer, 3> Buffers(const core::Chunk& c) {
  return {asio::buffer(c.head),
          c.payload ? asio::buffer(c.payload->Payload) : asio::const_buffer(),
          asio::buffer(c.tail)};
}

// One client connection: the socket, the read buffer and the request being served.
struct Conn {
  Conn(tcp::socket sock, std::shared_ptr<core::IoPlace> p)
      : place(std::move(p)), ex(sock.get_executor()), stream(std::move(sock)) {}
  std::shared_ptr<core::IoPlace> place;  // the I/O context the connection lives on
  asio::any_io_executor ex;  // the connection's strand
  beast::tcp_stream stream;  // moved into the WebSocket after an upgrade
  beast::flat_buffer buf;
  std::optional<Parser> parser;
  bool continue_sent = false;
  bool expect_continue = false;
  std::function<void()> close_ws;  // set after an upgrade; on the strand only
};

// The request body, pulled by the handler straight from the socket.
class RequestBody : public core::Body {
 public:
  explicit RequestBody(std::shared_ptr<Conn> c) : c_(std::move(c)) {}

  asio::awaitable<Result<size_t>> Read(core::MutableBytes dst) override {
    Parser& p = *c_->parser;
    if (p.is_done() || dst.empty()) co_return size_t{0};
    if (c_->expect_continue && !c_->continue_sent) {
      c_->continue_sent = true;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      c_->stream.expires_after(kWriteTimeout);
      if (auto [ec, n] = co_await asio::async_write(c_->stream, asio::buffer(kContinue), kTuple);
          ec) {
        co_return Error("http: " + ec.message());
      }
    }
    for (;;) {
      p.get().body().data = dst.data();
      p.get().body().size = dst.size();
      p.get().body().more = true;
      c_->stream.expires_after(kBodyTimeout);
      auto [ec, n] = co_await bhttp::async_read_some(c_->stream, c_->buf, p, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      const size_t got = dst.size() - p.get().body().size;
      if (ec) {
        if (ec == beast::error::timeout) co_return Error("http: body: i/o timeout", ErrorKind::kTimeout);
        co_return Error("http: body: " + ec.message());
      }
      read_ += got;
      if (read_ > limit_) co_return Error("http: request body too large");
      if (got > 0 || p.is_done()) co_return got;
    }
  }
  void SetLimit(size_t limit) override { limit_ = limit; }

 private:
  std::shared_ptr<Conn> c_;
  size_t limit_ = core::Registry::kBodyLimit;
  size_t read_ = 0;
};

// A WebSocket after the upgrade: the handler reads, the one writer task writes everything the
// client receives, in order.
class WsConn : public core::WebSocket, public std::enable_shared_from_this<WsConn> {
 public:
  explicit WsConn(WsStream ws)
      : ws_(std::move(ws)),
        sig_(std::make_shared<core::Signal>(ws_.get_executor())),
        write_timer_(ws_.get_executor()) {}

  asio::awaitable<Result<Message>> Read() override {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, kTuple);
    if (ec) {
      // A close frame without a status reads as 1005, the number RFC 6455 gives it.
      const auto code = ws_.reason().code;
      if (ec == websocket::error::closed) {
        co_return Error("websocket: close " + std::to_string(code == 0 ? 1005 : code),
                        ErrorKind::kEndOfStream);
      }
      co_return Error(ec.message());
    }
    Message m;
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(buf.data());
    co_return m;
  }

  bool Send(bool binary, std::string data) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      queued_bytes_ += data.size();
      if (queued_bytes_ > kWsQueueLimit) {
        closed_ = true;  // the client reads nothing: let it go rather than grow without bound
      } else {
        queue_.push_back(Item{binary, std::move(data), nullptr});
      }
    }
    sig_->Notify();
    return true;
  }

  void Attach(std::shared_ptr<core::Output> out) override {
    if (!out) return;
    std::weak_ptr<core::Signal> weak = sig_;
    out->SetReady([weak] {
      if (auto s = weak.lock()) s->Notify();
    });
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      queue_.push_back(Item{true, {}, std::move(out)});
    }
    sig_->Notify();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    sig_->Notify();
  }

  // On the connection's strand: ends reads and writes at once (the server is stopping).
  void CloseSocket() {
    Close();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<WsConn> self) {
    co_await self->Writes();
    {
      std::lock_guard lock(self->mu_);
      self->closed_ = true;
      self->queue_.clear();
    }
    self->outputs_.clear();
    if (self->ws_.is_open()) {
      asio::steady_timer timer(self->ws_.get_executor(), 2s);
      co_await (self->ws_.async_close(websocket::close_code::normal, kTuple) ||
                timer.async_wait(kTuple));
    }
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws_).close(ignored);
  }

 private:
  struct Item {
    bool binary = false;
    std::string data;
    std::shared_ptr<core::Output> attach;
  };

  template <class Buffers>
  asio::awaitable<bool> WriteOne(bool binary, const Buffers& b) {
    ws_.binary(binary);
    // The watchdog below closes the socket of a write that does not finish in time; a timer
    // armed and cancelled per message would cost more than the write.
    write_since_ = std::chrono::steady_clock::now();
    writing_ = true;
    if (!watching_) Watch();
    auto [ec, n] = co_await ws_.async_write(b, kTuple);
    writing_ = false;
    co_return !ec;
  }

  // On the strand: checks the write under way now and then while the writer is alive.
  void Watch() {
    watching_ = true;
    write_timer_.expires_after(kWsWatchPeriod);
    write_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->watching_ = false;
      if (ec || !self->writing_) return;  // idle: the next write starts the watch again
      if (std::chrono::steady_clock::now() - self->write_since_ >= kWsWriteTimeout) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).close(ignored);
        return;
      }
      self->Watch();
    });
  }

  asio::awaitable<void> Writes() {
    std::deque<Item> items;
    std::vector<core::Chunk> chunks;
    for (;;) {
      bool closing;
      {
        std::lock_guard lock(mu_);
        items.swap(queue_);
        queued_bytes_ = 0;
        closing = closed_;
      }
      bool wrote = false;
      for (auto& item : items) {
        if (item.attach) {
          outputs_.push_back(std::move(item.attach));
          continue;
        }
        wrote = true;
        if (!co_await WriteOne(item.binary, asio::buffer(item.data))) co_return;
      }
      items.clear();
      for (size_t i = 0; i < outputs_.size();) {
        chunks.clear();
        const bool open = outputs_[i]->Take(chunks);
        for (const auto& c : chunks) {
          wrote = true;
          if (!co_await WriteOne(true, Buffers(c))) co_return;
        }
        if (!open && chunks.empty()) {
          outputs_.erase(outputs_.begin() + static_cast<ptrdiff_t>(i));
        } else {
          i++;
        }
      }
      if (wrote) continue;
      if (closing) co_return;
      co_await sig_->Wait();
    }
  }

  WsStream ws_;
  std::shared_ptr<core::Signal> sig_;
  asio::steady_timer write_timer_;  // the write watchdog
  std::chrono::steady_clock::time_point write_since_;
  bool writing_ = false, watching_ = false;  // the strand's
  std::mutex mu_;  // queue_, queued_bytes_, closed_
  std::deque<Item> queue_;
  size_t queued_bytes_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<core::Output>> outputs_;  // the writer's own
};

// The ResponseWriter a handler sees; lives in the session's frame while the handler runs.
class Exchange : public core::ResponseWriter {
 public:
  explicit Exchange(std::shared_ptr<Conn> c) : c_(std::move(c)) {}

  core::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (!wrote_header_) {
      status_ = status;
      wrote_header_ = true;
    }
  }
  core::IoResult Write(core::Bytes data) override {
    if (upgraded_) return {0, Error("http: connection has been hijacked")};
    if (streaming_) return {0, Error("http: response is streaming")};
    WriteHeader(200);
    body_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {data.size(), {}};
  }

  asio::awaitable<Status> Stream(std::shared_ptr<core::Output> out) override {
    if (streaming_ || upgraded_) co_return Error("http: response already started");
    WriteHeader(200);
    streaming_ = true;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status_),
                                           c_->parser->get().version()};
    for (const auto& [k, v] : header_.All()) res.insert(k, v);
    res.chunked(true);
    res.keep_alive(false);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    c_->stream.expires_after(kWriteTimeout);
    if (auto [ec, n] = co_await bhttp::async_write_header(c_->stream, sr, kTuple); ec) {
      co_return Error("http: " + ec.message());
    }
    auto sig = std::make_shared<core::Signal>(c_->ex);
    std::weak_ptr<core::Signal> weak = sig;
    out->SetReady([weak] {
      if (auto s = weak.lock()) s->Notify();
    });
    auto r = co_await (WriteChunks(out, sig) || ClientGone());
    Status st = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
    if (st.ok()) {
      c_->stream.expires_after(kWriteTimeout);
      co_await asio::async_write(c_->stream, bhttp::make_chunk_last(), kTuple);
    }
    co_return st;
  }

  asio::awaitable<Result<std::shared_ptr<core::WebSocket>>> Upgrade() override {
    if (streaming_ || upgraded_) co_return Error("http: response already started");
    if (!websocket::is_upgrade(c_->parser->get())) {
      co_return Error("websocket: not an upgrade request");
    }
    upgraded_ = true;
    c_->stream.expires_never();
    WsStream ws(c_->stream.release_socket());
    // The client may send its first frames right behind the request; the parser left them here.
    auto& early = ws.next_layer().buffer();
    early.commit(asio::buffer_copy(early.prepare(c_->buf.size()), c_->buf.data()));
    c_->buf.consume(c_->buf.size());
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(16 * 1024 * 1024);
    // One frame per message: a picture leaves as its header and shared payload in one
    // gather write, not as a run of small frames with a completion each.
    ws.auto_fragment(false);
    auto [ec] = co_await ws.async_accept(c_->parser->get(), kTuple);
    if (ec) co_return Error("websocket: " + ec.message());
    auto conn = std::make_shared<WsConn>(std::move(ws));
    ws_ = conn;
    c_->close_ws = [weak = std::weak_ptr<WsConn>(conn)] {
      if (auto ws = weak.lock()) ws->CloseSocket();
    };
    asio::co_spawn(c_->ex, WsConn::WriteLoop(conn), LogException);
    co_return std::shared_ptr<core::WebSocket>(conn);
  }

  bool upgraded() const { return upgraded_; }
  bool streaming() const { return streaming_; }
  void CloseWebSocket() {
    if (ws_) ws_->Close();
  }

  bhttp::response<bhttp::string_body> MakeResponse(unsigned version, bool keep_alive,
                                                   bool head) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status_), version};
    for (const auto& [k, v] : header_.All()) res.insert(k, v);
    if (!body_.empty() && !header_.Has("Content-Type")) {
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res.body() = std::move(body_);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    if (head) res.body().clear();
    return res;
  }

 private:
  asio::awaitable<Status> WriteChunks(std::shared_ptr<core::Output> out,
                                      std::shared_ptr<core::Signal> sig) {
    std::vector<core::Chunk> chunks;
    for (;;) {
      chunks.clear();
      const bool open = out->Take(chunks);
      if (chunks.empty()) {
        if (!open) co_return Status();
        co_await sig->Wait();
        continue;
      }
      for (const auto& c : chunks) {
        if (c.size() == 0) continue;
        c_->stream.expires_after(kWriteTimeout);
        auto [ec, n] = co_await asio::async_write(c_->stream, bhttp::make_chunk(Buffers(c)), kTuple);
        if (ec) co_return Error("http: " + ec.message(), ErrorKind::kClosed);
      }
    }
  }

  // A streaming answer reads nothing more: anything readable (mostly the end) ends it.
  asio::awaitable<Status> ClientGone() {
    co_await c_->stream.socket().async_wait(tcp::socket::wait_read, kTuple);
    co_return Error("http: client gone", ErrorKind::kClosed);
  }

  std::shared_ptr<Conn> c_;
  std::shared_ptr<WsConn> ws_;
  core::Headers header_;
  std::string body_;
  int status_ = 200;
  bool wrote_header_ = false, streaming_ = false, upgraded_ = false;
};

core::Request MakeView(const Parser::value_type& req, const std::string& remote, bool& ok) {
  core::Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.remote_addr = remote;
  for (const auto& f : req) r.header.Add(std::string(f.name_string()), std::string(f.value()));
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
    for (;;) {
      c->parser.emplace();
      c->parser->header_limit(kHeaderLimit);
      c->parser->body_limit(boost::none);  // the route's limit is the body reader's
      c->continue_sent = false;
      c->stream.expires_after(kHeaderTimeout);
      if (auto [ec, n] = co_await bhttp::async_read_header(c->stream, c->buf, *c->parser, kTuple);
          ec) {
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
        break;
      }
      view.body = std::make_shared<RequestBody>(c);

      Exchange ex(c);
      try {
        co_await self->handler(std::move(view), ex);
      } catch (const std::exception& e) {
        tiltara::app::Log(std::string("[api] handler failed: ") + e.what());
      }
      if (ex.upgraded()) {
        ex.CloseWebSocket();  // the handler is done with it: the writer says goodbye
        co_return;
      }
      if (ex.streaming()) break;
      if (keep_alive && !co_await Drain(c)) keep_alive = false;
      auto res = ex.MakeResponse(version, keep_alive, head);
      c->stream.expires_after(kWriteTimeout);
      if (auto [ec, n] = co_await bhttp::async_write(c->stream, res, kTuple); ec) break;
      if (!keep_alive) break;
    }
    if (c->stream.socket().is_open()) {
      boost::system::error_code ec;
      c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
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
