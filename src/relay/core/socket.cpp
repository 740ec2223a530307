// The socket half of the network layer: listening (TCP, UDP), dialing with one deadline for
// lookup and connect, and the TLS client handshake.
//
// Threads: ListenTcp and ListenUdp run on the caller's thread and make their sockets on the
// next I/O context; DialTcp and DialTls run on the executor of the coroutine that awaits them.
// Locks: none; the two TLS client contexts are made once (static initialisation) and then only
// read.

#include "relay/core/socket.h"

// GCC 12 takes an awaitable frame's own operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <variant>
#include <vector>

#include "relay/core/awaitable.h"
#include "relay/core/net.h"

namespace vidaro::core {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using namespace asio::experimental::awaitable_operators;

// Each context is built on the first call, under C++'s thread-safe static initialisation, and
// never deleted, so the returned reference stays valid even for streams still alive at process
// exit. Changing a returned context would affect every dial that shares it.
ssl::context& TlsClientContext(bool verify) {
  static ssl::context* checked = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);
    // With verify_peer, a chain that reaches none of the loaded roots fails the handshake. The
    // host name is not checked here, because it differs per dial; DialTls adds that check to its
    // own stream.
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
  // A colon in the host can only mean IPv6, so "::1" and "80" give "[::1]:80". The host must come
  // without brackets, or they would be doubled.
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

Error TimeoutError(const std::string& what) {
  return Error(what + ": i/o timeout", ErrorKind::kTimeout);
}

std::string FormatEndpoint(const Tcp::endpoint& ep) {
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

std::chrono::milliseconds NextAcceptPause(std::chrono::milliseconds last) {
  using std::chrono::milliseconds;
  // Doubles up to a cap of one second: 0 gives 5 ms, then 10, 20 and so on to 640, then 1000,
  // where it stays.
  return last == milliseconds(0) ? milliseconds(5) : std::min(last * 2, milliseconds(1000));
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
  // Makes one full attempt and leaves its reason in the shared ec, which the fallback test and the
  // error text below both read.
  auto open = [&](const Tcp::endpoint& e) {
    // A second attempt needs a closed acceptor, since opening an open one fails.
    acceptor.close(ec);
    acceptor.open(e.protocol(), ec);
    if (ec) return false;
    acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
    // With an empty host the IPv6 socket takes IPv4 connections too; a named IPv6 address, "::"
    // included, takes IPv6 only. It must be set before bind.
    if (e.protocol() == Tcp::v6()) acceptor.set_option(asio::ip::v6_only(!host.empty()), ec);
    acceptor.bind(e, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  bool ok = open(ep);
  // Only a missing address family leads to the IPv4 attempt; a port already in use, for example,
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
  // A literal address needs no lookup, so its port must be a number; the resolver branch passes
  // the port on as text.
  if (!ec) {
    int p = 0;
    // 65536 marks a bad port and sticks: once p reaches it or more, every further character gives
    // 65536 again. "70000" ends at 70000 and "80a" at 65536, both refused below, and p can't
    // overflow however long the text is.
    for (char c : port) p = c >= '0' && c <= '9' && p < 65536 ? p * 10 + (c - '0') : 65536;
    if (port.empty() || p > 65535) co_return Error(what + ": invalid port");
    endpoints.emplace_back(addr, static_cast<uint16_t>(p));
  } else {
    Tcp::resolver resolver(ex);
    // Whichever side finishes first cancels the other; index 1 means the timer won. Errors arrive
    // as values in the tuple, so a failed lookup ends the race at once.
    auto r = co_await (resolver.async_resolve(host, port, kTuple) || deadline.async_wait(kTuple));
    if (r.index() == 1) co_return TimeoutError(what);
    auto [rec, found] = std::get<0>(std::move(r));
    if (rec) co_return Error(what + ": lookup " + host + ": " + rec.message());
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }
  Tcp::socket sock(ex);
  // The timer keeps its original expiry, so connecting gets only what the lookup left: of 5000 ms,
  // a lookup of 2000 leaves 3000. The endpoints are tried in turn within that time.
  auto c = co_await (asio::async_connect(sock, endpoints, kTuple) || deadline.async_wait(kTuple));
  if (c.index() == 1) co_return TimeoutError(what);
  if (auto [cec, ep] = std::get<0>(c); cec) co_return Error(what + ": " + cec.message());
  // Sends small writes without waiting to fill a segment. A failure here is ignored, and the
  // connection is still returned.
  sock.set_option(Tcp::no_delay(true), ec);
  co_return std::move(sock);
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> DialTls(std::string host, std::string port,
                                                            std::chrono::milliseconds timeout,
                                                            bool verify) {
  // Taken before dialing, so that the handshake shares the caller's timeout instead of getting a
  // fresh one.
  const auto start = std::chrono::steady_clock::now();
  auto sock = co_await DialTcp(host, port, timeout);
  if (!sock) co_return sock.error();
  auto tls = std::make_unique<TlsStream>(std::move(*sock), TlsClientContext(verify));
  const std::string what = "tls " + HostPort(host, port);
  // The name travels in the first handshake message, so it has to be set before async_handshake.
  if (!SSL_set_tlsext_host_name(tls->native_handle(), host.c_str())) {
    co_return Error(what + ": server name refused");
  }
  if (verify) tls->set_verify_callback(ssl::host_name_verification(host));
  // May be zero or negative when dialing used up the time; the timer then expires at once.
  auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start);
  asio::steady_timer deadline(co_await asio::this_coro::executor, left);
  auto h = co_await (tls->async_handshake(ssl::stream_base::client, kTuple) ||
                     deadline.async_wait(kTuple));
  // Returning early destroys the stream and closes its socket with it.
  if (h.index() == 1) co_return TimeoutError(what);
  if (auto [hec] = std::get<0>(h); hec) co_return Error(what + ": " + hec.message());
  co_return std::move(tls);
}

Result<Udp::socket> ListenUdp(const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  // Unlike ListenTcp, an empty host means every IPv4 interface only. ec stays clear on that path,
  // so the check below concerns parsed hosts alone.
  auto addr = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                           : asio::ip::make_address(host, ec);
  if (ec) return Error("listen udp: lookup " + host + ": " + ec.message());
  Udp::socket sock(IoContext());
  Udp::endpoint ep(addr, port);
  sock.open(ep.protocol(), ec);
  // Bind runs only after a successful open, so ec keeps the first failure for the message.
  if (!ec) sock.bind(ep, ec);
  if (ec) return Error("listen udp " + HostPort(host, std::to_string(port)) + ": " + ec.message());
  return sock;
}

}  // namespace vidaro::core
