// The HTTP server's own types, shared by its parts (server.cpp, exchange.cpp, ws_conn.cpp) and
// seen nowhere else: one client connection, the network library's stream types and the time
// limits of the wire. Everything here is used on the connection's strand only, so none of it is
// locked.
#ifndef VIDARO_MODULES_API_CONN_H_
#define VIDARO_MODULES_API_CONN_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "relay/core/net.h"
#include "relay/core/output.h"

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

inline constexpr std::chrono::seconds kHeaderTimeout{5};  // request headers, as always
inline constexpr std::chrono::seconds kBodyTimeout{30};   // each wait for more of a body
inline constexpr std::chrono::seconds kWriteTimeout{30};
// The largest message a WebSocket client may send: its routes take small JSON requests, SDP
// offers and candidates (a few kilobytes), never binary payloads.
inline constexpr size_t kWsMessageMax = 256 * 1024;

using Parser = bhttp::request_parser<bhttp::buffer_body>;
// The socket under a WebSocket, with the bytes that arrived behind the upgrade request's head
// read first. The bare socket: the WebSocket keeps its own timers, and the writer its watchdog.
using WsLayer = beast::buffered_read_stream<tcp::socket, beast::flat_buffer>;
using WsStream = websocket::stream<WsLayer>;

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
  // The client's side has ended (seen by the watch): nothing more is answered, and what it
  // sent behind its request is dropped.
  bool gone = false;
  std::function<void()> close_ws;  // set after an upgrade; on the strand only
};

// Buffers of a chunk without copying its payload.
inline std::array<asio::const_buffer, 3> Buffers(const core::Chunk& c) {
  return {asio::buffer(c.head),
          c.payload ? asio::buffer(c.payload->Payload) : asio::const_buffer(),
          asio::buffer(c.tail)};
}

// Completion of the server's spawned tasks: an escaped exception is logged, never rethrown.
void LogException(std::exception_ptr e);

}  // namespace vidaro::api

#endif  // VIDARO_MODULES_API_CONN_H_
