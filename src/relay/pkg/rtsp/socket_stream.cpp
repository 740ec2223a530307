// The server's TCP connections as byte streams: deadlines, closing, and gathered writes.
#include "relay/pkg/rtsp/socket_stream.h"
#include "relay/core/awaitable.h"
#include "relay/core/peer_watch.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace vidaro::rtsp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using core::kTuple;

Error Closed(const char* what) {
  return Error(std::string(what) + ": use of closed network connection", ErrorKind::kClosed);
}

Error Timeout(const char* what) {
  return Error(std::string(what) + ": i/o timeout", ErrorKind::kTimeout);
}

}  // namespace

// ReadSome reads the socket directly and relies on would_block when nothing has arrived, hence the
// non-blocking mode. The addresses are taken now because they cannot be asked for once the
// connection is gone; one that cannot be read stays empty.
SocketStream::SocketStream(core::Tcp::socket sock) : sock_(std::move(sock)) {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  if (auto ep = sock_.remote_endpoint(ec); !ec) remote_ = core::FormatEndpoint(ep);
  if (auto ep = sock_.local_endpoint(ec); !ec) local_ = core::FormatEndpoint(ep);
}

// (Each co_await stands alone: GCC 12 miscompiled one inside a condition.)
asio::awaitable<Status> SocketStream::PeerGone() {
  // `self` keeps the stream, and with it the socket and `held_`, alive while the coroutine is
  // suspended.
  auto self = shared_from_this();
  if (!peer_ended_) {
    const bool ended = co_await core::WatchPeerEnd(sock_, held_);
    // The end was not seen, so `peer_ended_` stays false and whatever was gathered in `held_` goes
    // to the next reads.
    if (!ended) co_return Closed("peer");
  }
  peer_ended_ = true;
  held_.clear();  // what a gone player queued is not served
  co_return Closed("peer");
}

asio::awaitable<Result<size_t>> SocketStream::ReadSome(core::MutableBytes buf,
                                                       tcp::Clock::time_point deadline) {
  for (;;) {
    if (closed_) co_return Closed("read");
    if (peer_ended_) co_return core::Eof();
    // These bytes left the socket before anything still waiting in it, so they must be handed out
    // first to keep the order. A small `buf` takes only a part and the rest stays held.
    if (held_.size() > 0) {
      const size_t n = asio::buffer_copy(asio::buffer(buf.data(), buf.size()), held_.data());
      held_.consume(n);
      co_return n;
    }
    // What has arrived is read at once: a publisher's bytes mostly wait already, and a read
    // that need not wait costs no timer and no wake-up.
    boost::system::error_code ec;
    const size_t n = sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    // The deadline limits waiting only: bytes already there are returned even when it has passed.
    if (n > 0) co_return n;
    if (ec == asio::error::eof) co_return core::Eof();
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      co_return Closed("read");
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return Error("read: " + ec.message());
    }
    if (!watchdog_) watchdog_.emplace(co_await asio::this_coro::executor);
    read_deadline_ = deadline;
    // A timer that goes off earlier than this deadline is left alone. Set for second 10 with a new
    // deadline of 12, it fires at 10, finds time left and is set again for 12.
    if (!watching_ || watchdog_->expiry() > deadline) Watch(deadline);
    reading_ = true;
    auto [wec] = co_await sock_.async_wait(
        core::Tcp::socket::wait_read, asio::bind_cancellation_slot(read_cancel_.slot(), kTuple));
    reading_ = false;
    if (!wec) continue;
    // The watchdog's cancellation and other ones give the same error code; the clock and `closed_`
    // tell a time-out from the rest.
    if (wec == asio::error::operation_aborted && !closed_ && tcp::Clock::now() >= deadline) {
      co_return Timeout("read");
    }
    if (wec == asio::error::operation_aborted || wec == asio::error::bad_descriptor) {
      co_return Closed("read");
    }
    co_return Error("read: " + wec.message());
  }
}

void SocketStream::Watch(tcp::Clock::time_point at) {
  watching_ = true;
  // Moving the expiry cancels the wait under way, whose handler still runs. Its older number makes
  // it return before it clears `watching_` for the new wait.
  const uint64_t gen = ++watch_gen_;
  watchdog_->expires_at(at);
  // The weak pointer keeps a pending timer from holding the stream alive.
  watchdog_->async_wait([weak = weak_from_this(), gen](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self || gen != self->watch_gen_) return;  // set again since
    self->watching_ = false;
    if (ec || !self->reading_) return;  // the next read sets it
    if (tcp::Clock::now() >= self->read_deadline_) {
      self->read_cancel_.emit(asio::cancellation_type::terminal);
    } else {
      self->Watch(self->read_deadline_);
    }
  });
}

asio::awaitable<Status> SocketStream::WriteAll(core::Bytes data, tcp::Clock::time_point deadline) {
  // iovec has no const form, but sendmsg only reads the bytes. They must stay valid until the
  // write completes.
  std::vector<iovec> one{{const_cast<uint8_t*>(data.data()), data.size()}};
  size_t at = 0;
  co_return co_await Write(one, at, deadline);
}

// False means that the socket is full. `pieces` and `at` then describe exactly what is left, so
// the same arguments continue the write.
Result<bool> SocketStream::TryWrite(std::vector<iovec>& pieces, size_t& at) {
  while (at < pieces.size()) {
    if (closed_) return Closed("write");
    msghdr msg{};
    msg.msg_iov = pieces.data() + at;
    // sendmsg refuses more than IOV_MAX pieces; the loop sends the others in further calls.
    msg.msg_iovlen = std::min<size_t>(pieces.size() - at, IOV_MAX);
    const ssize_t n = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (errno == EBADF) return Closed("write");
      return Error("write: " + std::generic_category().message(errno));
    }
    // Past the pieces that went out whole, into the one cut short.
    auto left = static_cast<size_t>(n);
    while (at < pieces.size() && left >= pieces[at].iov_len) left -= pieces[at++].iov_len;
    // With pieces of 4, 100 and 50 bytes and 54 sent, the first is passed and the second moves on
    // by 50, keeping 50.
    if (left > 0) {
      pieces[at].iov_base = static_cast<uint8_t*>(pieces[at].iov_base) + left;
      pieces[at].iov_len -= left;
    }
  }
  return true;
}

asio::awaitable<Status> SocketStream::Write(std::vector<iovec>& pieces, size_t& at,
                                            tcp::Clock::time_point deadline) {
  for (;;) {
    auto done = TryWrite(pieces, at);
    if (!done) co_return done.error();
    if (*done) co_return Status();
    // The deadline is a fixed point in time, so repeated waits share it instead of starting
    // afresh.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto r = co_await (sock_.async_wait(core::Tcp::socket::wait_write, kTuple) ||
                       timer.async_wait(kTuple));
    if (r.index() == 1) {
      Close();  // part of the bytes may be out: the stream cannot go on
      co_return Timeout("write");
    }
    if (auto [ec] = std::get<0>(r); ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        co_return Closed("write");
      }
      co_return Error("write: " + ec.message());
    }
  }
}

asio::io_context* SocketStream::context() {
  // The target is null when the socket's executor is not a plain io_context one, a strand for
  // instance.
  auto* ex = sock_.get_executor().target<asio::io_context::executor_type>();
  return ex != nullptr ? &ex->context() : nullptr;
}

void SocketStream::Close() {
  // Only the first call goes on. Shutting down wakes pending waits but keeps the descriptor open,
  // so its number cannot be reused while an operation still holds it.
  if (closed_.exchange(true)) return;
  ::shutdown(sock_.native_handle(), SHUT_RDWR);
}

}  // namespace vidaro::rtsp
