// The serial (UART) link to a gimbal.

#include <sys/ioctl.h>

#include "device/link.h"

namespace tiltara::device {

namespace {

using detail::asio::serial_port;

// Sets the speed, 8 data bits, no parity, one stop bit and no flow control, stopping at the first
// option the port refuses. The port must already be open.
Status Configure(serial_port& port, int baud) {
  detail::error_code ec;
  // Checked before the cast to unsigned, where -1 would turn into 4294967295.
  if (baud <= 0) return Error(std::string("Invalid argument"));
  if (port.set_option(serial_port::baud_rate(static_cast<unsigned>(baud)), ec); ec) {
    return Error(ec.message());
  }
  if (port.set_option(serial_port::character_size(8), ec); ec) return Error(ec.message());
  if (port.set_option(serial_port::parity(serial_port::parity::none), ec); ec) {
    return Error(ec.message());
  }
  if (port.set_option(serial_port::stop_bits(serial_port::stop_bits::one), ec); ec) {
    return Error(ec.message());
  }
  if (port.set_option(serial_port::flow_control(serial_port::flow_control::none), ec); ec) {
    return Error(ec.message());
  }
  // Many adapters power the gimbal's level shifter from DTR/RTS; a pseudo-terminal has no
  // modem lines, so the error is ignored.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(port.native_handle(), TIOCMBIS, &lines);
  return {};
}

}  // namespace

// Opens and configures the port before a Link exists, so on any error the local `conn` closes the
// port as it goes out of scope and no thread has started.
Result<std::shared_ptr<IPipeline>> NewUartPipeline(shell::Context* ctx, const std::string& port,
                                                   int baud) {
  auto io = std::make_unique<detail::asio::io_context>(1);
  serial_port conn(*io);
  detail::error_code ec;
  if (conn.open(port, ec); ec) return Error::Wrap("打开串口失败", Error(ec.message()));
  if (Status s = Configure(conn, baud); !s) return Error::Wrap("打开串口失败", s.error());
  // The context moves along with the port because the port refers to it. It lives on the heap, so
  // its address stays the same after the move.
  auto link = std::make_shared<detail::Link<serial_port>>("comunication.UartPipeline", ctx,
                                                          std::move(io), std::move(conn));
  link->Start();
  PrintOut("串口已打开: " + port + ", 波特率: " + std::to_string(baud) + "\n");
  return std::shared_ptr<IPipeline>(std::move(link));
}

}  // namespace tiltara::device
