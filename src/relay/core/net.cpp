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
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "app/log.h"
#include "relay/core/socket.h"

namespace vidaro::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct IoPool {
  IoPool() : threads(std::max(1u, std::thread::hardware_concurrency())), ioc(int(threads)) {
    for (size_t i = 0; i < threads; i++) {
      std::thread([this] {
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
  const size_t threads;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
};

IoPool& Pool() {
  static IoPool* pool = new IoPool();  // its threads run until the process ends
  return *pool;
}

size_t Workers() { return std::clamp<size_t>(2 * std::thread::hardware_concurrency(), 8, 64); }

asio::awaitable<void> RunHere(std::function<void()> fn) {
  fn();
  co_return;
}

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

std::string HostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

Error Timeout(const std::string& what) { return Error(what + ": i/o timeout", ErrorKind::kTimeout); }

}  // namespace

asio::io_context& IoContext() { return Pool().ioc; }
size_t IoThreadCount() { return Pool().threads; }

asio::thread_pool& WorkerPool() {
  static asio::thread_pool* pool = new asio::thread_pool(Workers());
  return *pool;
}
size_t WorkerCount() { return Workers(); }

asio::awaitable<void> OffIo(std::function<void()> fn) {
  co_await asio::co_spawn(WorkerPool(), RunHere(std::move(fn)), asio::use_awaitable);
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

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

std::string FormatEndpoint(const Tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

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
  auto open = [&](const Tcp::endpoint& e) {
    acceptor.close(ec);
    acceptor.open(e.protocol(), ec);
    if (ec) return false;
    acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
    if (e.protocol() == Tcp::v6()) acceptor.set_option(asio::ip::v6_only(!host.empty()), ec);
    acceptor.bind(e, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  bool ok = open(ep);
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
  if (!ec) {
    int p = 0;
    for (char c : port) p = c >= '0' && c <= '9' && p < 65536 ? p * 10 + (c - '0') : 65536;
    if (port.empty() || p > 65535) co_return Error(what + ": invalid port");
    endpoints.emplace_back(addr, static_cast<uint16_t>(p));
  } else {
    Tcp::resolver resolver(ex);
    auto r = co_await (resolver.async_resolve(host, port, kTuple) || deadline.async_wait(kTuple));
    if (r.index() == 1) co_return Timeout(what);
    auto [rec, found] = std::get<0>(std::move(r));
    if (rec) co_return Error(what + ": lookup " + host + ": " + rec.message());
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }
  Tcp::socket sock(ex);
  auto c = co_await (asio::async_connect(sock, endpoints, kTuple) || deadline.async_wait(kTuple));
  if (c.index() == 1) co_return Timeout(what);
  if (auto [cec, ep] = std::get<0>(c); cec) co_return Error(what + ": " + cec.message());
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
  if (!SSL_set_tlsext_host_name(tls->native_handle(), host.c_str())) {
    co_return Error(what + ": server name refused");
  }
  if (verify) tls->set_verify_callback(ssl::host_name_verification(host));
  auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start);
  asio::steady_timer deadline(co_await asio::this_coro::executor, left);
  auto h = co_await (tls->async_handshake(ssl::stream_base::client, kTuple) ||
                     deadline.async_wait(kTuple));
  if (h.index() == 1) co_return Timeout(what);
  if (auto [hec] = std::get<0>(h); hec) co_return Error(what + ": " + hec.message());
  co_return std::move(tls);
}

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

template <class Stream>
asio::awaitable<Result<HttpAnswer>> Exchange(Stream& stream, const HttpCall& call,
                                             const std::string& host, const std::string& target,
                                             std::chrono::steady_clock::time_point deadline) {
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(call.method), target, 11);
  if (req.method() == bhttp::verb::unknown) req.method_string(call.method);
  req.set(bhttp::field::host, host);
  for (const auto& [k, v] : call.header.All()) req.insert(k, v);
  req.body() = call.body;
  req.prepare_payload();
  beast::get_lowest_layer(stream).expires_at(deadline);
  if (auto [ec, n] = co_await bhttp::async_write(stream, req, kTuple); ec) {
    if (ec == beast::error::timeout) co_return Timeout("http " + host);
    co_return Error("http " + host + ": write: " + ec.message());
  }
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(call.body_limit);
  beast::get_lowest_layer(stream).expires_at(deadline);
  if (auto [ec, n] = co_await bhttp::async_read(stream, buf, parser, kTuple); ec) {
    if (ec == beast::error::timeout) co_return Timeout("http " + host);
    co_return Error("http " + host + ": read: " + ec.message());
  }
  HttpAnswer out;
  out.status = parser.get().result_int();
  out.reason = std::string(parser.get().reason());
  for (const auto& f : parser.get()) out.header.Add(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(parser.get().body());
  co_return out;
}

}  // namespace

asio::awaitable<Result<HttpAnswer>> Fetch(HttpCall call) {
  auto url = boost::urls::parse_uri(call.url);
  if (!url) co_return Error("http: invalid address");
  const std::string scheme(url->scheme());
  if (scheme != "http" && scheme != "https") co_return Error("http: unsupported scheme: " + scheme);
  const bool tls = scheme == "https";
  std::string host(url->host_address());
  std::string port = url->has_port() ? std::string(url->port()) : (tls ? "443" : "80");
  std::string target = std::string(url->encoded_path());
  if (target.empty()) target = "/";
  if (url->has_query()) target += "?" + std::string(url->encoded_query());
  const std::string host_header =
      std::string(url->encoded_host_and_port().empty() ? host : url->encoded_host_and_port());
  const auto deadline = std::chrono::steady_clock::now() + call.timeout;

  auto sock = co_await DialTcp(host, port, call.timeout);
  if (!sock) co_return sock.error();
  beast::tcp_stream tcp(std::move(*sock));
  if (!tls) {
    auto out = co_await Exchange(tcp, call, host_header, target, deadline);
    boost::system::error_code ignored;
    tcp.socket().shutdown(Tcp::socket::shutdown_both, ignored);
    co_return out;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), ClientContext(call.verify_tls));
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    co_return Error("tls " + host + ": server name refused");
  }
  if (call.verify_tls) stream.set_verify_callback(ssl::host_name_verification(host));
  beast::get_lowest_layer(stream).expires_at(deadline);
  if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple); ec) {
    if (ec == beast::error::timeout) co_return Timeout("tls " + host);
    co_return Error("tls " + host + ": " + ec.message());
  }
  co_return co_await Exchange(stream, call, host_header, target, deadline);
}

namespace {
asio::awaitable<void> FetchInto(HttpCall call, std::shared_ptr<std::promise<Result<HttpAnswer>>> p) {
  p->set_value(co_await Fetch(std::move(call)));
}
}  // namespace

Result<HttpAnswer> FetchBlocking(HttpCall call) {
  auto p = std::make_shared<std::promise<Result<HttpAnswer>>>();
  auto f = p->get_future();
  asio::co_spawn(IoContext(), FetchInto(std::move(call), p), [p](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      p->set_value(Error(std::string("http: ") + ex.what()));
    }
  });
  return f.get();
}

}  // namespace vidaro::core
