// The client watch: reads what the peer sends until its end, polls once the bound is reached.
#include "relay/core/peer_watch.h"

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

namespace vidaro::core {

namespace asio = boost::asio;

namespace {

constexpr auto kPollPeriod = std::chrono::milliseconds(100);
constexpr size_t kReadStep = 4096;

// The kernel's word on the peer's end behind unread bytes: its FIN (POLLRDHUP), a reset or a
// descriptor that is gone.
bool EndedBehindBytes(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

asio::awaitable<bool> WatchPeerEnd(asio::ip::tcp::socket& sock, boost::beast::flat_buffer& held,
                                   size_t hold) {
  const auto tuple = asio::as_tuple(asio::use_awaitable);
  std::optional<asio::steady_timer> timer;
  for (;;) {
    if (!sock.is_open()) co_return true;
    if (held.size() < hold) {
      // A read waits with no gap for a wake-up to fall into; what it returns is the next
      // request's, kept in order. A cancel that comes after bytes were read keeps them too.
      const size_t room = std::min(kReadStep, hold - held.size());
      auto [ec, n] = co_await sock.async_read_some(held.prepare(room), tuple);
      held.commit(n);
      if (!ec) continue;
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return false;
      co_return true;  // end of stream, a reset, or the socket closed under us
    }
    if (EndedBehindBytes(sock.native_handle())) co_return true;
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    timer->expires_after(kPollPeriod);
    auto [ec] = co_await timer->async_wait(tuple);
    if (ec) co_return false;  // only a cancel ends the timer early
  }
}

}  // namespace vidaro::core
