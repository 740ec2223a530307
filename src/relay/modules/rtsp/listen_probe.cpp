// Finding a free RTSP port from the configured one onward, keeping the listener open.
#include "relay/modules/rtsp/listen_probe.h"

#include <charconv>

#include "app/log.h"

namespace vidaro::rtsp {
namespace {

using tiltara::app::Log;

constexpr int kAttempts = 100;
constexpr long kDefaultPort = 8554;

// Splits at the last colon. Without one the whole text is the port, so "8554" leaves the host
// empty; "[::1]:8554" gives "::1" and "8554", the brackets taken off.
void SplitAddress(const std::string& address, std::string& host, std::string& port) {
  const size_t colon = address.rfind(':');
  std::string h = colon == std::string::npos ? "" : address.substr(0, colon);
  std::string p = colon == std::string::npos ? address : address.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    h.clear();  // a bare IPv6 address without port: the whole text is read as the port
    p = address;
  }
  host = std::move(h);
  port = std::move(p);
}

// The whole text must be a number from 0 to 65535, so that the caller's cast to 16 bits loses
// nothing. Empty text, "85x", "70000" and a bare "::1" all give the default port, while "0" passes
// as it is.
long PortNumber(const std::string& text) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0 ||
      v > 65535) {
    return kDefaultPort;
  }
  return v;
}

// Puts back the brackets SplitAddress took off: "::1" and "8555" give "[::1]:8555".
std::string JoinHostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

ProbedListener GetAvailableListenAddr(const std::string& address) {
  std::string host, port_text;
  SplitAddress(address, host, port_text);
  const long first = PortNumber(port_text);
  long port = first;
  for (int i = 0; i < kAttempts; i++) {
    auto acceptor = core::ListenTcp(host, static_cast<uint16_t>(port));
    if (acceptor) {
      if (port == first) {
        Log("端口 " + std::to_string(port) + " 可用，将使用此端口");
      } else {
        Log("端口 " + std::to_string(first) + " 不可用，已自动切换到端口 " +
            std::to_string(port));
      }
      ProbedListener out;
      out.acceptor = std::make_unique<core::Tcp::acceptor>(std::move(*acceptor));
      boost::system::error_code ec;
      // The socket is asked for its port because binding port 0 lets the system pick one; if the
      // question fails, the number tried is reported.
      const auto bound = out.acceptor->local_endpoint(ec);
      out.port = std::to_string(ec ? static_cast<uint16_t>(port) : bound.port());
      out.address = JoinHostPort(host, out.port);
      return out;
    }
    Log("端口 " + std::to_string(port) + " 不可用: " + acceptor.error().text() +
        "，尝试下一个端口");
    // The wrap skips the ports below 1024, which commonly need extra rights. From 65500 the
    // attempts cover 65500 to 65535, then 1024 to 1087.
    port = port >= 65535 ? 1024 : port + 1;
  }
  Log("警告：在尝试 " + std::to_string(kAttempts) + " 个端口后未找到可用端口，将使用原始地址");
  // Init starts no accept loop when the acceptor is null.
  return ProbedListener{address, "", nullptr};
}

}  // namespace vidaro::rtsp
