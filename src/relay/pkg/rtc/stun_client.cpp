// The Binding client: the address a STUN server sees this machine at.
#include "relay/pkg/rtc/stun_client.h"

// GCC 12 takes an awaitable frame's own operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/core/awaitable.h"
#include "relay/core/socket.h"
#include "relay/pkg/rtc/lookup.h"
#include "relay/pkg/rtc/mux_internal.h"
#include "relay/pkg/rtc/stun.h"

namespace vidaro::rtc {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using core::Udp;

// Asks a STUN server for the address it sees. It resolves the host, opens a UDP socket of the
// matching family and sends one Binding request repeatedly, doubling the wait, while an inner loop
// reads answers. A single deadline, fixed at the start, bounds both the lookup and the exchange.
asio::awaitable<tiltara::Result<Address>> StunBinding(std::string host, uint16_t port,
                                                      std::chrono::milliseconds timeout) {
  using vidaro::core::kTuple;
  const std::string what = "stun " + host + ":" + std::to_string(port);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto ex = co_await asio::this_coro::executor;
  const auto found = co_await LookupHost(host, port, true, deadline);
  if (found.empty()) {
    if (std::chrono::steady_clock::now() >= deadline)
      co_return tiltara::Error(what + ": i/o timeout", tiltara::ErrorKind::kTimeout);
    co_return tiltara::Error(what + ": lookup failed");
  }
  const std::optional<Address> server = found.front();
  auto sock = core::ListenUdp(server->v6 ? "::" : "0.0.0.0", 0);
  if (!sock) co_return sock.error();
  // Each retransmission carries the same id, so an answer to an earlier copy still matches.
  const stun::TxId tx = stun::NewTxId();
  const auto request =
      stun::Builder(stun::kBinding, stun::Class::kRequest, tx).AddFingerprint().Take();
  std::vector<uint8_t> buf(2048);
  auto rto = std::chrono::milliseconds(250);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    SendDatagram(sock->native_handle(), *server, request);
    // With a timeout of 1000 ms, requests leave at 0, 250 and 750 ms, and the last wait is cut to
    // end at 1000.
    const auto until = std::min(deadline, now + rto);
    rto *= 2;
    for (;;) {
      // The timer is rebuilt for each read but keeps the absolute time `until`, so stray datagrams
      // cannot postpone the next retransmission.
      asio::steady_timer t(ex, until);
      Udp::endpoint from;
      auto r = co_await (sock->async_receive_from(asio::buffer(buf), from, kTuple) ||
                         t.async_wait(kTuple));
      // Index 1 means the timer finished first: leave the inner loop to send again or give up.
      if (r.index() == 1) break;
      auto [ec, n] = std::get<0>(r);
      if (ec) continue;
      auto m = stun::Parse({buf.data(), n});
      // Error responses are skipped as well, so a server that only refuses ends in a timeout.
      if (!m || m->tx() != tx || m->cls() != stun::Class::kSuccess) continue;
      auto mapped = m->XorAddress(stun::kXorMappedAddress);
      // Servers that predate the XORed form answer with MAPPED-ADDRESS only.
      if (!mapped) mapped = m->PlainAddress(stun::kMappedAddress);
      if (!mapped) co_return tiltara::Error(what + ": answer without a mapped address");
      co_return *mapped;
    }
  }
  co_return tiltara::Error(what + ": i/o timeout", tiltara::ErrorKind::kTimeout);
}

}  // namespace vidaro::rtc
