// The UDP link to a gimbal.

#include "device/link.h"

namespace tiltara::device {

using detail::asio::ip::udp;

// Resolves the device, binds and connects a UDP socket, and hands it with its context to a Link.
// Connecting a UDP socket exchanges no packets, so success does not show that the device is
// present.
Result<std::shared_ptr<IPipeline>> NewUDPPipeline(shell::Context* ctx, const std::string& host,
                                                  int remote_port, int local_port) {
  // Checked before the narrowing cast in bind, where 65536 would become 0. Port 0 itself is
  // allowed and lets the system choose.
  if (local_port < 0 || local_port > 65535) return Error(std::string("invalid port"));
  auto io = std::make_unique<detail::asio::io_context>(1);
  detail::error_code ec;
  udp::resolver resolver(*io);
  auto found = resolver.resolve(host, std::to_string(remote_port), ec);
  if (ec) return Error(ec.message());
  if (found.empty()) return Error(std::string("no address for ") + host);
  // Only the first address found is used, and its family decides that of the socket and of the
  // bind address.
  const udp::endpoint remote = found.begin()->endpoint();

  // Bound on every interface at the given port, connected to the device: writes go to it and
  // only its datagrams are received.
  udp::socket conn(*io);
  if (conn.open(remote.protocol(), ec); ec) return Error(ec.message());
  const auto any = remote.address().is_v6()
                       ? detail::asio::ip::address(detail::asio::ip::address_v6::any())
                       : detail::asio::ip::address(detail::asio::ip::address_v4::any());
  // Must come before connect, which would otherwise give the socket a local port of the system's
  // choosing.
  if (conn.bind(udp::endpoint(any, static_cast<unsigned short>(local_port)), ec); ec) {
    return Error(ec.message());
  }
  if (conn.connect(remote, ec); ec) return Error(ec.message());
  // Asks the socket for the port really in use, which differs from local_port when that is 0.
  udp::endpoint local = conn.local_endpoint(ec);
  if (ec) return Error(ec.message());

  auto link = std::make_shared<detail::Link<udp::socket>>("comunication.UDPPipeline", ctx,
                                                          std::move(io), std::move(conn));
  PrintOut("客户端已启动，本地端口: " + detail::EndpointText(local) + "\n");
  link->Start();
  return std::shared_ptr<IPipeline>(std::move(link));
}

}  // namespace tiltara::device
