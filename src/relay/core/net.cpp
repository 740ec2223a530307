/*
 * Runs network I/O as coroutines over a pool of single-threaded contexts, with a separate worker
 * pool for callbacks. On this sit TCP, TLS and UDP openers, a byte stream and an HTTP/1.1 client.
 * A stream's socket work runs on one strand: On spawns it there and then resumes the caller on its
 * own executor. OpenHttp dials a new connection for each request, follows redirects, and returns
 * the answer's head with a body that streams from the same connection; Fetch reads that body to
 * its end and closes. Blocking drives the same coroutines for plain threads and refuses to run on
 * an I/O thread.
 */
#include "relay/core/net.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <atomic>
#include <variant>
#include <future>
#include <thread>
#include <vector>

#include "app/log.h"
#include "relay/core/awaitable.h"
#include "relay/core/socket.h"

namespace vidaro::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using namespace asio::experimental::awaitable_operators;

namespace {

// Set once by each pool thread before it runs its context. It stays false on worker threads, which
// is how Blocking tells where waiting is allowed.
thread_local bool io_thread = false;
thread_local asio::io_context* own_context = nullptr;  // an I/O thread's own


// One context per thread: connections spread over them, and no thread waits on another's
// scheduler lock as it would with every thread on one context.
struct IoPool {
  // hardware_concurrency may return 0 when the count is unknown, so at least one context is made.
  IoPool() : threads(std::max(1u, std::thread::hardware_concurrency())) {
    for (size_t i = 0; i < threads; i++) {
      // The hint of 1 tells asio that a single thread runs this context. The context sits behind a
      // unique_ptr, so the reference taken by the thread below holds while the vector grows.
      auto& ioc = *contexts.emplace_back(std::make_unique<asio::io_context>(1));
      // Without the work guard, run() would return as soon as the context had nothing to do, and
      // the thread would end.
      work.emplace_back(ioc.get_executor());
      std::thread([&ioc] {
        io_thread = true;
        own_context = &ioc;
        // An exception from a handler leaves run() without stopping the context, so calling run()
        // again carries on with the remaining work. Only a normal return ends the thread.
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
    // Relaxed order is enough, since callers need just a ticket number and no other data is
    // published through the counter.
    return *contexts[next.fetch_add(1, std::memory_order_relaxed) % threads];
  }
  // The first context still below kPacked places, else the least loaded one.
  size_t Place() {
    std::lock_guard lock(place_mu);
    size_t best = 0;
    // Fills contexts in order rather than spreading: with counts 16, 3, 0 the second is taken, as
    // it is the first below 16. With 18, 17, 16 none is below the limit and the last wins as the
    // smallest; a tie goes to the lower index.
    for (size_t i = 0; i < threads; i++) {
      if (places[i] < kPacked) {
        best = i;
        break;
      }
      if (places[i] < places[best]) best = i;
    }
    places[best]++;
    return best;
  }
  // Undoes one Place with the same index. It is reached from the IoPlace destructor, so the count
  // follows the life of that object.
  void Leave(size_t i) {
    std::lock_guard lock(place_mu);
    places[i]--;
  }
  static constexpr size_t kPacked = 16;
  // Must stay declared above places, whose initializer uses it for the vector's size.
  const size_t threads;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::mutex place_mu;
  std::vector<size_t> places = std::vector<size_t>(threads);  // live places per context
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<size_t> next{0};
};

// Built on first use and never deleted, so the detached threads do not lose their contexts while
// static objects are being destroyed at exit.
IoPool& Pool() {
  static IoPool* pool = new IoPool();  // its threads run until the process ends
  return *pool;
}

// Twice the cores, held within 8 to 64: 2 cores give 8, 16 give 32, 64 give 64. An unknown count
// of 0 gives 8.
size_t Workers() { return std::clamp<size_t>(2 * std::thread::hardware_concurrency(), 8, 64); }

// Taking fn by value puts it in the coroutine frame, so it lives until the call is over. An
// exception from it travels through the awaitable to the coroutine waiting in OffIo.
asio::awaitable<void> RunHere(std::function<void()> fn) {
  fn();
  co_return;
}

// Each context is built once and shared by the client connections that use it. The checked one
// verifies the certificate chain against the system's roots; the match with the host name is added
// per connection by the dialers. If the roots cannot be loaded, nothing fails here, but the
// handshake will.
ssl::context& ClientContext(bool verify) {
  static ssl::context* checked = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  static ssl::context* unchecked = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_verify_mode(ssl::verify_none);
    return c;
  }();
  return verify ? *checked : *unchecked;
}

// A host containing a colon is an IPv6 literal and gets brackets, so that the colon before the
// port stays distinct.
std::string HostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

Error Timeout(const std::string& what) { return Error(what + ": i/o timeout", ErrorKind::kTimeout); }

}  // namespace

asio::io_context& IoContext() { return Pool().Next(); }
// On a pool thread this is the thread's own context, so new work stays with its creator; elsewhere
// it falls back to the round robin.
asio::io_context& ThisIoContext() { return own_context ? *own_context : Pool().Next(); }
bool OnIoThread() { return io_thread; }
size_t IoThreadCount() { return Pool().threads; }

IoPlace::~IoPlace() { Pool().Leave(index); }

// The place is counted until the last shared_ptr to it goes away.
std::shared_ptr<IoPlace> TakeIoPlace() {
  const size_t i = Pool().Place();
  return std::make_shared<IoPlace>(*Pool().contexts[i], i);
}

asio::thread_pool& WorkerPool() {
  static asio::thread_pool* pool = new asio::thread_pool(Workers());
  return *pool;
}
size_t WorkerCount() { return Workers(); }

// The caller is suspended, not blocked, so its I/O thread serves other connections while fn runs
// on a worker. The caller then resumes on its own executor, and an exception from fn is rethrown
// there.
asio::awaitable<void> OffIo(std::function<void()> fn) {
  co_await asio::co_spawn(WorkerPool(), RunHere(std::move(fn)), asio::use_awaitable);
}

// The handler captures the timer itself, as nothing else keeps it alive after this returns. fn is
// posted to the worker pool instead of running in the handler, so it does not occupy an I/O
// thread.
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

// Takes a function and not a ready awaitable, because co_spawn keeps the function object, and so a
// lambda's captures, alive until the coroutine ends. No one awaits the result, so a failure goes
// to the log under the name given in what.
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

// A listener that takes both families reports IPv4 peers as v4-mapped IPv6 addresses. Those are
// turned back to the dotted form first, so a peer reads the same whichever socket accepted it.
std::string FormatEndpoint(const Tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// Errors that concern one incoming connection or a passing shortage of descriptors, buffers or
// memory, after which the listening socket itself is still usable.
bool TransientAcceptError(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::connection_aborted || ec == errc::interrupted ||
         ec == errc::resource_unavailable_try_again || ec == errc::protocol_error ||
         ec == errc::operation_not_permitted || ec == errc::timed_out ||
         ec == asio::error::connection_reset;
}

// Passing 0 starts the sequence: 5, 10, 20, 40, 80, 160, 320, 640, then 1000 ms, because 1280 is
// cut to the cap, and 1000 from there on.
std::chrono::milliseconds NextAcceptPause(std::chrono::milliseconds last) {
  using std::chrono::milliseconds;
  return last == milliseconds(0) ? milliseconds(5) : std::min(last * 2, milliseconds(1000));
}

// A given host must be an address literal, since make_address does not look names up. An empty
// host means all interfaces, through one IPv6 socket that also takes IPv4.
Result<Tcp::acceptor> ListenTcp(const std::string& host, uint16_t port) {
  Tcp::acceptor acceptor(IoContext());
  boost::system::error_code ec;
  Tcp::endpoint ep;
  if (host.empty()) {
    ep = Tcp::endpoint(Tcp::v6(), port);
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return Error("listen tcp: lookup " + host + ": " + ec.message());
    ep = Tcp::endpoint(addr, port);
  }
  // Every step writes the shared ec, so after a failure it holds the error of the open, bind or
  // listen that stopped the attempt. The fallback test and the message below depend on that.
  auto open = [&](const Tcp::endpoint& e) {
    // Lets the second attempt start from an unopened acceptor; an open one could not be opened
    // again for another protocol.
    acceptor.close(ec);
    acceptor.open(e.protocol(), ec);
    if (ec) return false;
    acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
    // Cleared for the empty host, so the IPv6 wildcard also accepts IPv4 connections; set for an
    // explicit IPv6 address.
    if (e.protocol() == Tcp::v6()) acceptor.set_option(asio::ip::v6_only(!host.empty()), ec);
    acceptor.bind(e, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  bool ok = open(ep);
  // Only a missing address family leads to the IPv4 retry. Another failure, such as a port in use,
  // is reported as it is.
  if (!ok && host.empty() && ec == asio::error::address_family_not_supported) {
    ok = open(Tcp::endpoint(Tcp::v4(), port));  // no IPv6 on this machine
  }
  if (!ok) {
    return Error("listen tcp " + HostPort(host, std::to_string(port)) + ": bind: " +
                 ec.message());
  }
  return acceptor;
}

asio::awaitable<Result<Tcp::socket>> DialTcp(std::string host, std::string port,
                                             std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  const std::string what = "dial tcp " + HostPort(host, port);
  asio::steady_timer deadline(ex, timeout);  // one deadline for lookup and connect
  std::vector<Tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  // An address literal skips the resolver, so its port has to be parsed and checked here.
  if (!ec) {
    int p = 0;
    // 65536 marks an invalid port and sticks: once reached, later characters cannot bring the
    // value back into range. "443" goes 4, 44, 443; "8a" becomes 65536 at the letter; "70000" ends
    // above 65535. Testing p before multiplying also keeps the int from overflowing on long input.
    for (char c : port) p = c >= '0' && c <= '9' && p < 65536 ? p * 10 + (c - '0') : 65536;
    if (port.empty() || p > 65535) co_return Error(what + ": invalid port");
    endpoints.emplace_back(addr, static_cast<uint16_t>(p));
  } else {
    Tcp::resolver resolver(ex);
    // Both waits run together and the first to finish cancels the other; index 1 means the
    // deadline won. Errors come back as tuple values and not as exceptions, so a failed lookup
    // also finishes the race at once.
    auto r = co_await (resolver.async_resolve(host, port, kTuple) || deadline.async_wait(kTuple));
    if (r.index() == 1) co_return Timeout(what);
    auto [rec, found] = std::get<0>(std::move(r));
    if (rec) co_return Error(what + ": lookup " + host + ": " + rec.message());
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }
  Tcp::socket sock(ex);
  // Tries the endpoints in order until one connects. The deadline has been running since before
  // the lookup, so a slow lookup leaves less time here.
  auto c = co_await (asio::async_connect(sock, endpoints, kTuple) || deadline.async_wait(kTuple));
  if (c.index() == 1) co_return Timeout(what);
  if (auto [cec, ep] = std::get<0>(c); cec) co_return Error(what + ": " + cec.message());
  // Sends small writes at once instead of holding them to be merged. The connection works without
  // the option, so its error is not looked at.
  sock.set_option(Tcp::no_delay(true), ec);
  co_return std::move(sock);
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> DialTls(std::string host, std::string port,
                                                            std::chrono::milliseconds timeout,
                                                            bool verify) {
  const auto start = std::chrono::steady_clock::now();
  auto sock = co_await DialTcp(host, port, timeout);
  if (!sock) co_return sock.error();
  auto tls = std::make_unique<TlsStream>(std::move(*sock), ClientContext(verify));
  const std::string what = "tls " + HostPort(host, port);
  // Names the host in the handshake, so a server with several certificates can choose the right
  // one.
  if (!SSL_set_tlsext_host_name(tls->native_handle(), host.c_str())) {
    co_return Error(what + ": server name refused");
  }
  // A valid chain alone proves only that some trusted issuer signed the certificate; this also
  // requires it to be for this host.
  if (verify) tls->set_verify_callback(ssl::host_name_verification(host));
  // The timeout covers connect and handshake together: of 5000 ms, a dial that took 1200 ms leaves
  // 3800 ms.
  auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start);
  asio::steady_timer deadline(co_await asio::this_coro::executor, left);
  auto h = co_await (tls->async_handshake(ssl::stream_base::client, kTuple) ||
                     deadline.async_wait(kTuple));
  if (h.index() == 1) co_return Timeout(what);
  if (auto [hec] = std::get<0>(h); hec) co_return Error(what + ": " + hec.message());
  co_return std::move(tls);
}

// An empty host binds the IPv4 wildcard only, unlike ListenTcp, which starts with IPv6. As there,
// a given host must be an address literal.
Result<Udp::socket> ListenUdp(const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  auto addr = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                           : asio::ip::make_address(host, ec);
  if (ec) return Error("listen udp: lookup " + host + ": " + ec.message());
  Udp::socket sock(IoContext());
  Udp::endpoint ep(addr, port);
  sock.open(ep.protocol(), ec);
  if (!ec) sock.bind(ep, ec);
  if (ec) return Error("listen udp " + HostPort(host, std::to_string(port)) + ": " + ec.message());
  return sock;
}

namespace {

using TcpStream = beast::tcp_stream;
using SslStream = beast::ssl_stream<beast::tcp_stream>;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr size_t kHeaderLimit = 64 * 1024;  // status line and header block of an answer

// Sorts library codes into the kinds that callers tell apart: an expired stream deadline is a
// timeout, an aborted operation means the connection was closed on this side, and both forms of
// the peer ending the connection become Eof.
Error IoError(const std::string& what, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return Timeout(what);
  if (ec == asio::error::operation_aborted) return Error(what + ": use of closed connection", ErrorKind::kClosed);
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return Eof();
  return Error(what + ": " + ec.message());
}

// If op throws, set_value is not reached, and the completion handler in Blocking fills the promise
// instead.
template <class T>
asio::awaitable<void> Into(asio::awaitable<Result<T>> op, std::shared_ptr<std::promise<Result<T>>> p) {
  p->set_value(co_await std::move(op));
}

template <class T>
Result<T> Blocking(asio::awaitable<Result<T>> op) {
  // Waiting here would stop the thread's own context, and the operation may need that very context
  // to finish, so the wait could last forever.
  if (OnIoThread()) return Error("net: blocking call on an I/O thread");
  auto p = std::make_shared<std::promise<Result<T>>>();
  auto f = p->get_future();
  // The promise is shared by the coroutine and the handler, and gets its value from Into on a
  // normal end or from the handler on an exception, so get() below has something to return in both
  // cases.
  asio::co_spawn(IoContext(), Into(std::move(op), p), [p](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      p->set_value(Error(std::string("net: ") + ex.what()));
    }
  });
  return f.get();
}

// Writes into an optional in On's frame, so T needs no default constructor. The reference holds
// because On stays suspended until this coroutine is done.
template <class T>
asio::awaitable<void> Store(asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

// Runs `op` on `strand` and resumes the caller on its own executor.
template <class T>
asio::awaitable<T> On(const asio::strand<asio::io_context::executor_type>& strand,
                      asio::awaitable<T> op) {
  std::optional<T> out;
  co_await asio::co_spawn(strand, Store(std::move(op), out), asio::use_awaitable);
  co_return std::move(*out);
}

// One connection, plain or TLS. The operations take a shared_ptr to the stream, so it outlives a
// read or write in progress even if the owner lets go. Writers wait for each other through
// AcquireWrite, but reads have no such queue, so callers must not overlap them.
class StreamImpl final : public NetStream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(Strand strand, TcpStream tcp) : strand_(std::move(strand)), s_(std::move(tcp)) {}
  StreamImpl(Strand strand, SslStream tls) : strand_(std::move(strand)), s_(std::move(tls)) {}

  asio::awaitable<Result<size_t>> ReadSome(MutableBytes dst,
                                           std::chrono::milliseconds timeout) override {
    co_return co_await On(strand_, DoRead(shared_from_this(), dst, timeout));
  }
  asio::awaitable<Status> WriteAll(Bytes src, std::chrono::milliseconds timeout) override {
    co_return co_await On(strand_, DoWrite(shared_from_this(), src, timeout));
  }
  IoResult Read(MutableBytes dst) override {
    auto r = Blocking(ReadSome(dst, BlockTimeout()));
    if (!r) return {0, r.error()};
    return {*r, {}};
  }
  // Blocking works on Result, so AsResult wraps the Status. A failed write reports 0 bytes, though
  // part of src may already have been sent.
  IoResult Write(Bytes src) override {
    auto r = Blocking(AsResult(WriteAll(src, BlockTimeout())));
    if (!r) return {0, r.error()};
    return {src.size(), {}};
  }
  // Atomic because it may be set while another thread is in a blocking call. It affects only later
  // Read and Write calls; ReadSome and WriteAll take their own timeout.
  void SetTimeout(std::chrono::milliseconds t) override { timeout_ms_ = t.count(); }
  // Returns before the socket is closed, as the work is only posted to the strand. The captured
  // pointer keeps the stream alive until then.
  Status Close() override {
    asio::post(strand_, [self = shared_from_this()] { self->CloseHere(); });
    return {};
  }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  // The alternative is fixed at construction, so this can be asked off the strand.
  bool Tls() const override { return std::holds_alternative<SslStream>(s_); }

  // On the strand only, from here on.
  TcpStream& Lowest() {
    return std::visit([](auto& s) -> TcpStream& { return beast::get_lowest_layer(s); }, s_);
  }
  template <class F>
  auto Visit(F&& f) {
    return std::visit(std::forward<F>(f), s_);
  }
  // closed_ is set before the socket is closed, so an operation aborted by the close finds the
  // flag and reports a closed connection. Cancelling the timer lets a waiting writer see it too.
  void CloseHere() {
    closed_ = true;
    boost::system::error_code ignored;
    Lowest().socket().shutdown(Tcp::socket::shutdown_both, ignored);
    Lowest().close();
    wake_.cancel();
  }
  // Called once, before the stream is handed out, after which the strings do not change. An
  // address that cannot be read stays empty.
  void NoteAddresses() {
    boost::system::error_code ec;
    auto r = Lowest().socket().remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(r);
    auto l = Lowest().socket().local_endpoint(ec);
    if (!ec) local_ = FormatEndpoint(l);
  }
  // Holds bytes read past an answer's head, and the body parser's input.
  beast::flat_buffer buf_;
  const Strand& strand() const { return strand_; }

  // Waits until no other write is under way, then owns the write side.
  asio::awaitable<void> AcquireWrite() {
    // Closing ends the wait too, so a caller must look at closed_ before it writes, as DoWrite
    // does.
    while (writing_ && !closed_) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
    }
    writing_ = true;
  }
  void ReleaseWrite() {
    writing_ = false;
    wake_.cancel();
  }

 private:
  std::chrono::milliseconds BlockTimeout() const {
    return std::chrono::milliseconds(timeout_ms_);
  }

  static asio::awaitable<Result<bool>> AsResult(asio::awaitable<Status> op) {
    auto st = co_await std::move(op);
    if (!st.ok()) co_return st.error();
    co_return true;
  }

  static asio::awaitable<Result<size_t>> DoRead(std::shared_ptr<StreamImpl> self, MutableBytes dst,
                                                std::chrono::milliseconds timeout) {
    if (dst.empty()) co_return size_t{0};
    // Bytes that came in together with an HTTP head are served before the socket is read,
    // otherwise they would be lost or out of order. With 10 bytes held and room for 4, the call
    // returns 4 and keeps 6. This comes before the closed check, so held bytes can still be read
    // after a close.
    if (self->buf_.size() > 0) {
      size_t n = asio::buffer_copy(asio::buffer(dst.data(), dst.size()), self->buf_.data());
      self->buf_.consume(n);
      co_return n;
    }
    if (self->closed_) co_return Error("read: use of closed connection", ErrorKind::kClosed);
    self->Lowest().expires_after(timeout);
    auto [ec, n] = co_await self->Visit([&](auto& s) {
      return s.async_read_some(asio::buffer(dst.data(), dst.size()), kTuple);
    });
    // Bytes that arrived are returned even if an error came with them; the next read will meet the
    // error.
    if (n > 0) co_return n;
    if (ec && self->closed_) co_return Error("read: use of closed connection", ErrorKind::kClosed);
    if (ec) co_return IoError("read " + self->remote_, ec);
    co_return Eof();
  }

  static asio::awaitable<Status> DoWrite(std::shared_ptr<StreamImpl> self, Bytes src,
                                         std::chrono::milliseconds timeout) {
    co_await self->AcquireWrite();
    // The close may have happened during the wait, so the check comes after it. The write side is
    // released on this path as well.
    if (self->closed_) {
      self->ReleaseWrite();
      co_return Error("write: use of closed connection", ErrorKind::kClosed);
    }
    // Set once for the whole of async_write, so the timeout bounds the complete buffer and not
    // each piece of it.
    self->Lowest().expires_after(timeout);
    auto [ec, n] = co_await self->Visit([&](auto& s) {
      return asio::async_write(s, asio::buffer(src.data(), src.size()), kTuple);
    });
    self->ReleaseWrite();
    if (ec) co_return IoError("write " + self->remote_, ec);
    co_return Status{};
  }

  // Must stay declared above wake_, whose initializer uses it.
  Strand strand_;
  std::variant<TcpStream, SslStream> s_;
  std::atomic<int64_t> timeout_ms_{30000};
  bool closed_ = false;
  bool writing_ = false;
  asio::steady_timer wake_{strand_};
  std::string remote_, local_;
};

// Runs on the stream's strand (the caller's coroutine was spawned there).
asio::awaitable<Result<std::shared_ptr<StreamImpl>>> DialOnStrand(
    std::string host, std::string port, std::chrono::milliseconds timeout, bool tls,
    bool verify) {
  auto ex = co_await asio::this_coro::executor;
  // Recovers the typed strand from the type-erased executor, so the stream gets the same strand
  // its socket was created on. It is null if the coroutine was spawned on another kind of
  // executor.
  const Strand* strand = ex.target<Strand>();
  if (!strand) co_return Error("net: dial off its strand");
  const auto start = std::chrono::steady_clock::now();
  auto sock = co_await DialTcp(host, port, timeout);
  if (!sock) co_return sock.error();
  TcpStream tcp(std::move(*sock));
  if (!tls) {
    auto s = std::make_shared<StreamImpl>(*strand, std::move(tcp));
    s->NoteAddresses();
    co_return s;
  }
  SslStream stream(std::move(tcp), ClientContext(verify));
  const std::string what = "tls " + HostPort(host, port);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    co_return Error(what + ": server name refused");
  }
  if (verify) stream.set_verify_callback(ssl::host_name_verification(host));
  // The handshake gets what the dial left of the timeout. The deadline belongs to the stream here,
  // so its expiry arrives as an error code that IoError turns into a timeout.
  beast::get_lowest_layer(stream).expires_after(
      timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start));
  if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple); ec) {
    co_return IoError(what, ec);
  }
  auto s = std::make_shared<StreamImpl>(*strand, std::move(stream));
  s->NoteAddresses();
  co_return s;
}

asio::awaitable<Result<std::shared_ptr<NetStream>>> DialStreamHere(
    std::string host, std::string port, std::chrono::milliseconds timeout, bool tls,
    bool verify) {
  auto s = co_await DialOnStrand(std::move(host), std::move(port), timeout, tls, verify);
  if (!s) co_return s.error();
  co_return std::shared_ptr<NetStream>(std::move(*s));
}

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// The answer's body, read through the connection it shares with HttpOpened::conn. ReadSome reports
// the end as 0 bytes, whereas the raw stream's ReadSome reports it as an Eof error.
class BodyImpl final : public HttpBody {
 public:
  BodyImpl(std::shared_ptr<StreamImpl> s, std::unique_ptr<Parser> p,
           std::chrono::milliseconds read_timeout)
      : s_(std::move(s)), p_(std::move(p)), read_timeout_ms_(read_timeout.count()) {}

  asio::awaitable<Result<size_t>> ReadSome(MutableBytes dst) override {
    co_return co_await On(s_->strand(), DoRead(s_, p_.get(), dst, ReadTimeout()));
  }
  IoResult Read(MutableBytes dst) override {
    auto r = Blocking(ReadSome(dst));
    if (!r) return {0, r.error()};
    // Turns the 0 that marks the end into Eof, except for an empty dst, where 0 says nothing about
    // the end.
    if (*r == 0 && !dst.empty()) return {0, Eof()};
    return {*r, {}};
  }
  void SetReadTimeout(std::chrono::milliseconds t) override { read_timeout_ms_ = t.count(); }
  Status Close() override { return s_->Close(); }

 private:
  std::chrono::milliseconds ReadTimeout() const {
    return std::chrono::milliseconds(read_timeout_ms_);
  }

  // The parser (none after a 101) belongs to the strand; the body object outlives the read (the caller awaits it).
  static asio::awaitable<Result<size_t>> DoRead(std::shared_ptr<StreamImpl> s, Parser* p,
                                                MutableBytes dst,
                                                std::chrono::milliseconds timeout) {
    if (dst.empty() || !p) co_return size_t{0};
    // One step may consume only framing, such as a chunk header, and yield no body bytes. The loop
    // then reads on, because returning 0 would be taken for the end.
    for (;;) {
      if (p->is_done()) co_return size_t{0};
      auto& body = p->get().body();
      body.data = dst.data();
      body.size = dst.size();
      s->Lowest().expires_after(timeout);
      auto [ec, n] = co_await s->Visit(
          [&](auto& st) { return bhttp::async_read_some(st, s->buf_, *p, kTuple); });
      // The parser writes straight into dst and lowers body.size to the room left: with 4096
      // offered and 1096 left, 3000 bytes were delivered.
      const size_t got = dst.size() - body.size;
      body.data = nullptr;
      // need_buffer only says that dst is full, so it is not a failure.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (got > 0) co_return got;
      if (ec == bhttp::error::end_of_stream && p->is_done()) co_return size_t{0};
      // The connection ended before the body was complete. This is an error and not an end, so a
      // cut-off body is not mistaken for a whole one.
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
        co_return Error("http: unexpected EOF in the body");
      }
      if (ec) co_return IoError("http: read body", ec);
    }
  }

  std::shared_ptr<StreamImpl> s_;
  std::unique_ptr<Parser> p_;
  std::atomic<int64_t> read_timeout_ms_;
};

struct Target {
  std::string scheme, host, port, host_header, target;
};

// Splits an absolute http or https address for dialing and for the request line. A missing port
// becomes 443 or 80, an empty path becomes "/", and a fragment is left out. The host is without
// IPv6 brackets for dialing, while host_header keeps them and has a port only if the address named
// one.
Result<Target> ParseTarget(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return Error("http: invalid address");
  Target t;
  t.scheme = std::string(url->scheme());
  if (t.scheme != "http" && t.scheme != "https") {
    return Error("http: unsupported scheme: " + t.scheme);
  }
  t.host = std::string(url->host_address());
  if (t.host.empty()) return Error("http: no host in the address");
  t.port = url->has_port() ? std::string(url->port()) : (t.scheme == "https" ? "443" : "80");
  t.target = std::string(url->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (url->has_query()) t.target += "?" + std::string(url->encoded_query());
  t.host_header = std::string(url->encoded_host_and_port());
  return t;
}

// Where a redirect leads: the Location resolved against the address that answered.
Result<std::string> Resolve(const std::string& base, std::string_view location) {
  // The location may be relative: "z" against a base with the path "/x/y" leads to "/x/z".
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return Error("http: invalid redirect location: " + std::string(location));
  boost::urls::url out;
  if (auto r = boost::urls::resolve(*b, *ref, out); !r) {
    return Error("http: invalid redirect location: " + std::string(location));
  }
  // A fragment is for the client alone and is not part of a request.
  out.remove_fragment();
  return std::string(out.buffer());
}

bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request and the answer's head, on a new connection; runs on that connection's strand.
asio::awaitable<Result<HttpOpened>> ExchangeOnce(const HttpCall& call, const Target& t) {
  // The call and target are references into OpenOnStrand's frame, which stays suspended while this
  // runs. Connecting, writing and waiting for the head each get the full timeout, so with 10 s an
  // exchange can take up to 30 s.
  auto s = co_await DialOnStrand(t.host, t.port, call.timeout, t.scheme == "https",
                                 call.verify_tls);
  if (!s) co_return s.error();
  auto& st = **s;
  const std::string what = "http " + HostPort(t.host, t.port);

  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(call.method), t.target, 11);
  // A method the library does not know is sent with the text the caller gave.
  if (req.method() == bhttp::verb::unknown) req.method_string(call.method);
  req.set(bhttp::field::host, t.host_header);
  // insert keeps repeated fields apart, while a Host from the caller replaces the one derived from
  // the address, as a request must carry just one.
  for (const auto& [k, v] : call.header.All()) {
    if (beast::iequals(k, "Host")) {
      req.set(bhttp::field::host, v);
    } else {
      req.insert(k, v);
    }
  }
  req.body() = call.body;
  // Comes after the body and the caller's headers, because it derives the length field from the
  // finished body.
  req.prepare_payload();
  st.Lowest().expires_after(call.timeout);
  if (auto [ec, n] =
          co_await st.Visit([&](auto& x) { return bhttp::async_write(x, req, kTuple); });
      ec) {
    co_return IoError(what + ": write", ec);
  }
  auto parser = std::make_unique<Parser>();
  parser->header_limit(kHeaderLimit);
  parser->body_limit(boost::none);  // bodies stream; their readers bound what they keep
  // An answer to HEAD may announce a length but carries no body; without this the parser would
  // wait for bytes that do not come.
  if (req.method() == bhttp::verb::head) parser->skip(true);
  st.Lowest().expires_after(call.timeout);
  // The read may take in more than the head. The surplus stays in buf_, where the body parser or,
  // after a 101, the stream's own read picks it up.
  if (auto [ec, n] = co_await st.Visit(
          [&](auto& x) { return bhttp::async_read_header(x, st.buf_, *parser, kTuple); });
      ec) {
    if (ec == bhttp::error::header_limit) co_return Error(what + ": answer header too large");
    if (ec == bhttp::error::end_of_stream) co_return Error(what + ": connection closed before an answer");
    co_return IoError(what + ": read", ec);
  }
  HttpOpened out;
  const auto& head = parser->get();
  out.status = head.result_int();
  out.reason = std::string(head.reason());
  for (const auto& f : head) out.header.Add(std::string(f.name_string()), std::string(f.value()));
  // Must follow the copying above, since head refers into the parser.
  if (out.status == 101) parser.reset();  // what follows the head belongs to the new protocol
  std::shared_ptr<StreamImpl> conn = std::move(*s);
  out.conn = conn;
  out.body = std::make_shared<BodyImpl>(conn, std::move(parser), call.read_timeout);
  co_return out;
}

// Takes the call by value because each redirect rewrites it for the next request.
asio::awaitable<Result<HttpOpened>> OpenOnStrand(HttpCall call) {
  for (int redirects = 0;; redirects++) {
    auto t = ParseTarget(call.url);
    if (!t) co_return t.error();
    auto out = co_await ExchangeOnce(call, *t);
    if (!out) co_return out;
    out->url = call.url;
    const std::string location = out->header.Get("Location");
    // A redirect status without a Location cannot be followed, so it goes to the caller as an
    // ordinary answer.
    if (!IsRedirect(out->status) || location.empty()) co_return out;
    (void)out->conn->Close();
    // The count is of redirects followed, not of requests: with a limit of 3, up to four requests
    // are sent and a redirect from the fourth is the error. With 0 the first redirect already
    // fails.
    if (redirects >= call.max_redirects) {
      co_return Error("http: stopped after " + std::to_string(call.max_redirects) + " redirects");
    }
    auto next = Resolve(call.url, location);
    if (!next) co_return next.error();
    auto nt = ParseTarget(*next);
    if (!nt) co_return nt.error();
    // A POST answered 301, 302 or 303 goes on as a GET without its body, as browsers do.
    if (out->status == 303 || ((out->status == 301 || out->status == 302) && call.method == "POST")) {
      // HEAD stays HEAD so that the next answer has no body either. After 307 and 308 this block
      // is skipped, and method and body are sent again unchanged.
      if (call.method != "HEAD") call.method = "GET";
      call.body.clear();
      call.header.Del("Content-Type");
      call.header.Del("Content-Length");
    }
    // Credentials and an unchecked certificate were given for the first host only.
    if (nt->host != t->host || nt->port != t->port || nt->scheme != t->scheme) {
      call.header.Del("Authorization");
      call.header.Del("Cookie");
      // Stays on for the rest of the chain, and the removed headers stay removed, even if a later
      // redirect leads back to the first host.
      call.verify_tls = true;
    }
    call.url = std::move(*next);
  }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<NetStream>>> DialStream(std::string host,
                                                               std::string port,
                                                               std::chrono::milliseconds timeout,
                                                               bool tls, bool verify) {
  // The temporary strand lives until this whole statement ends, which covers On's reference to it;
  // the stream keeps its own copy.
  co_return co_await On(asio::make_strand(IoContext()),
                        DialStreamHere(std::move(host), std::move(port), timeout, tls, verify));
}

// The whole redirect chain runs on one strand, and the connection returned stays bound to it.
asio::awaitable<Result<HttpOpened>> OpenHttp(HttpCall call) {
  co_return co_await On(asio::make_strand(IoContext()), OpenOnStrand(std::move(call)));
}

asio::awaitable<Result<std::string>> HttpBody::ReadAll(size_t limit) {
  std::string out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await ReadSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    // Checked before appending, so out does not grow past the limit. A body of exactly the limit
    // passes: with 100000, reads of 65536 and 34464 bytes are accepted and one more byte is
    // refused.
    if (out.size() + *n > limit) co_return Error("http: body larger than " + std::to_string(limit) + " bytes");
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

asio::awaitable<Result<HttpAnswer>> Fetch(HttpCall call) {
  // Copied out first, because the call is moved away below.
  const size_t limit = call.body_limit;
  // Replaces the caller's read_timeout. It bounds each read of the body, not the whole download.
  call.read_timeout = call.timeout;
  auto o = co_await OpenHttp(std::move(call));
  if (!o) co_return o.error();
  // The result is checked only after the close, so the connection is closed whether or not the
  // body could be read.
  auto body = co_await o->body->ReadAll(limit);
  (void)o->conn->Close();
  if (!body) co_return body.error();
  HttpAnswer out;
  out.status = o->status;
  out.reason = std::move(o->reason);
  out.header = std::move(o->header);
  out.body = std::move(*body);
  co_return out;
}

// For threads outside the I/O pool; on an I/O thread it returns an error without sending the
// request.
Result<HttpAnswer> FetchBlocking(HttpCall call) { return Blocking(Fetch(std::move(call))); }

}  // namespace vidaro::core
