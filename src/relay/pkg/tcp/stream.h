// A byte-stream connection on the relay's I/O context: TCP, TLS or RTSP over WebSocket.
#ifndef VIDARO_PKG_TCP_STREAM_H_
#define VIDARO_PKG_TCP_STREAM_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "relay/core/io.h"

// A byte-stream connection on the relay's I/O context: TCP, TLS or the RTSP-over-WebSocket
// client. Asio stays out of this header; stream_asio.h wraps sockets into it.
namespace vidaro::tcp {

using Clock = std::chrono::steady_clock;

class Stream {
 public:
  virtual ~Stream() = default;
  // Some bytes (at least one) before the deadline; an error of kind kTimeout after it, EOF
  // when the peer closed. One reader at a time, on the stream's executor.
  virtual boost::asio::awaitable<Result<size_t>> ReadSome(core::MutableBytes buf,
                                                          Clock::time_point deadline) = 0;
  // All the bytes, in one write of the transport (one frame for the WebSocket client). One
  // writer at a time, on the stream's executor.
  virtual boost::asio::awaitable<Status> WriteAll(core::Bytes data,
                                                  Clock::time_point deadline) = 0;
  // Ends the connection; waits in progress end with an error. Any thread, never blocks.
  virtual void Close() = 0;
  // "127.0.0.1:554", "[::1]:554"
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace vidaro::tcp

#endif  // VIDARO_PKG_TCP_STREAM_H_
