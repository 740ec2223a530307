#ifndef VIDARO_CORE_SOCKET_H_
#define VIDARO_CORE_SOCKET_H_

// The relay's network layer, the socket half: listen, dial and TLS with deadlines, and UDP.
// Asio types: include from .cpp files only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "relay/core/io.h"

namespace vidaro::core {

using Tcp = boost::asio::ip::tcp;
using Udp = boost::asio::ip::udp;
using TlsStream = boost::asio::ssl::stream<Tcp::socket>;

// Binds and listens on host:port ("" = every interface, IPv6 and IPv4; IPv4 alone where the
// machine has no IPv6). Errors read "listen tcp <addr>: bind: <reason>".
Result<Tcp::acceptor> ListenTcp(const std::string& host, uint16_t port);

// Accept failures that pass (out of descriptors or buffers, a peer that left before it was
// accepted): a listener pauses and goes on accepting. Any other failure ends it.
bool TransientAcceptError(const boost::system::error_code& ec);
// The pause after such a failure: short at first, longer while failures follow each other
// (`last` is the previous pause, 0 after a success).
std::chrono::milliseconds NextAcceptPause(std::chrono::milliseconds last);

// Resolves and connects within `timeout` (errors kind kTimeout when it passes).
boost::asio::awaitable<Result<Tcp::socket>> DialTcp(std::string host, std::string port,
                                                    std::chrono::milliseconds timeout);

// DialTcp, then a TLS client handshake with SNI; the peer's certificate is checked against
// the system's roots and the host name unless `verify` is false.
boost::asio::awaitable<Result<std::unique_ptr<TlsStream>>> DialTls(
    std::string host, std::string port, std::chrono::milliseconds timeout, bool verify = true);

// A UDP socket bound to host:port (port 0: any), on the relay's I/O context.
Result<Udp::socket> ListenUdp(const std::string& host, uint16_t port);

// "127.0.0.1:5000", "[::1]:5000"; IPv4-mapped IPv6 addresses as IPv4.
std::string FormatEndpoint(const Tcp::endpoint& ep);

// "host:port", an IPv6 host in brackets.
std::string HostPort(const std::string& host, const std::string& port);
// "<what>: i/o timeout", of kind kTimeout.
Error TimeoutError(const std::string& what);
// The TLS client settings of every dial: the peer's certificate checked against the system's
// roots, or (`verify` false) not checked.
boost::asio::ssl::context& TlsClientContext(bool verify);

}  // namespace vidaro::core

#endif  // VIDARO_CORE_SOCKET_H_
