#ifndef VIDARO_PKG_RTSP_SOCKET_STREAM_H_
#define VIDARO_PKG_RTSP_SOCKET_STREAM_H_

// The server's accepted TCP connections as byte streams that also take gathered writes: a
// player's queued frames leave in one sendmsg, their payloads never copied. Asio types:
// include from .cpp files only.

#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/core/socket.h"
#include "relay/pkg/tcp/stream.h"

namespace vidaro::rtsp {

class SocketStream : public tcp::Stream, public std::enable_shared_from_this<SocketStream> {
 public:
  explicit SocketStream(core::Tcp::socket sock);

  boost::asio::awaitable<Result<size_t>> ReadSome(core::MutableBytes buf,
                                                  tcp::Clock::time_point deadline) override;
  boost::asio::awaitable<Status> WriteAll(core::Bytes data,
                                          tcp::Clock::time_point deadline) override;
  void Close() override;
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  // The context whose thread sees the socket's events, when it has one.
  boost::asio::io_context* context();
  // Completes (with an error) once the peer's side of the connection has ended, or when
  // cancelled, for awaiting alongside a long wait while no read is under way. Bytes the peer
  // sends meanwhile are what the next reads return first; once the end has been seen they are
  // dropped, and reads end.
  boost::asio::awaitable<Status> PeerGone();

  // Writes pieces[at..] as far as the socket takes them now, never waiting; `at` and the
  // piece it stops in move past what went out. True once everything is out.
  Result<bool> TryWrite(std::vector<iovec>& pieces, size_t& at);
  // TryWrite until everything is out, waiting while the socket is full; at the deadline the
  // stream is closed (part of the bytes may be out) with an error of kind kTimeout.
  boost::asio::awaitable<Status> Write(std::vector<iovec>& pieces, size_t& at,
                                       tcp::Clock::time_point deadline);

 private:
  // The deadline of the read waiting now is kept by one timer that is set again only when it
  // goes off early, not per read (strand of the reader).
  void Watch(tcp::Clock::time_point at);

  core::Tcp::socket sock_;
  boost::beast::flat_buffer held_;  // read by PeerGone, for the next reads (reader's strand)
  bool peer_ended_ = false;         // PeerGone saw the end (reader's strand)
  std::optional<boost::asio::steady_timer> watchdog_;
  boost::asio::cancellation_signal read_cancel_;
  tcp::Clock::time_point read_deadline_;
  uint64_t watch_gen_ = 0;
  bool watching_ = false, reading_ = false;
  std::atomic<bool> closed_{false};
  std::string remote_, local_;
};

}  // namespace vidaro::rtsp

#endif  // VIDARO_PKG_RTSP_SOCKET_STREAM_H_
