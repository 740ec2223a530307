// The TCP link to a gimbal.

#include <boost/asio/connect.hpp>

#include "device/link.h"

namespace tiltara::device {

using detail::asio::ip::tcp;

// Resolves the host, then runs a connect and a deadline timer against each other on a private
// io_context until both handlers are done. The connected socket and its context then move into a
// Link, whose receive thread takes over running that context.
Result<std::shared_ptr<IPipeline>> NewTCPPipeline(shell::Context* ctx, const std::string& host,
                                                  int port,
                                                  std::chrono::milliseconds connect_timeout) {
  auto io = std::make_unique<detail::asio::io_context>(1);
  detail::error_code ec;
  tcp::resolver resolver(*io);
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return Error(ec.message());

  // The operating system would wait minutes for a peer that never answers.
  tcp::socket conn(*io);
  detail::error_code connect_ec = detail::asio::error::timed_out;
  // The limit starts after the name lookup and covers the attempts on all resolved addresses
  // together.
  detail::asio::steady_timer deadline(*io, connect_timeout);
  bool finished = false;
  bool timed_out = false;
  detail::asio::async_connect(conn, endpoints, [&](const detail::error_code& e, const auto&) {
    finished = true;
    connect_ec = e;
    // Without this, run() would go on until the deadline even after a quick connect.
    deadline.cancel();
  });
  deadline.async_wait([&](const detail::error_code& e) {
    // `finished` matters when the timer had already expired as the connect completed: cancel()
    // comes too late then, and the new connection would be closed.
    if (e || finished) return;
    timed_out = true;
    detail::error_code ignored;
    conn.close(ignored);  // a closed socket ends the attempt instead of trying the next address
  });
  io->run();
  // run() leaves the context stopped once it is out of work; without a restart the link's receive
  // thread would end at once.
  io->restart();
  if (timed_out) return Error(detail::error_code(detail::asio::error::timed_out).message());
  if (connect_ec) return Error(connect_ec.message());

  tcp::endpoint local = conn.local_endpoint(ec);
  if (ec) return Error(ec.message());
  auto link = std::make_shared<detail::Link<tcp::socket>>("comunication.TCPPipeline", ctx,
                                                          std::move(io), std::move(conn));
  PrintOut("客户端已启动，本地端口: " + detail::EndpointText(local) + "\n");
  link->Start();
  return std::shared_ptr<IPipeline>(std::move(link));
}

}  // namespace tiltara::device
