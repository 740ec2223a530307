#ifndef VIDARO_CORE_PEER_WATCH_H_
#define VIDARO_CORE_PEER_WATCH_H_

// The one watch for a server's client while its request waits (a dial, a stream): the client
// is gone when its side of the connection ends, never because it sent more. Asio and Beast
// types: include from .cpp files only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>

namespace vidaro::core {

// What a client may send during one watch that is kept for its next request; past it the
// bytes wait in the socket and only the end is looked for.
inline constexpr size_t kPeerWatchHold = 64 * 1024;

// Completes with true once the peer's side has ended (a read returns end of stream or an
// error, or the socket is closed), with false when cancelled. Nothing is peeked: bytes the
// peer sends meanwhile are read into `held`, behind what it holds already, while it holds
// less than `hold`; then the socket is polled for the peer's end behind its unread bytes.
// From the socket's strand, while no other read of it is under way.
boost::asio::awaitable<bool> WatchPeerEnd(boost::asio::ip::tcp::socket& sock,
                                          boost::beast::flat_buffer& held,
                                          size_t hold = kPeerWatchHold);

}  // namespace vidaro::core

#endif  // VIDARO_CORE_PEER_WATCH_H_
