#ifndef VIDARO_PKG_TCP_STREAM_ASIO_H_
#define VIDARO_PKG_TCP_STREAM_ASIO_H_

// Sockets of the network layer as byte streams. Asio types: include from .cpp files only.

#include <chrono>
#include <memory>
#include <string>

#include "relay/core/socket.h"
#include "relay/pkg/tcp/stream.h"
#include "relay/pkg/tcp/url.h"

namespace vidaro::tcp {

// An accepted or dialled TCP socket (the server's connections).
StreamPtr WrapTcp(core::Tcp::socket sock);
// A TLS client stream after its handshake.
StreamPtr WrapTls(std::unique_ptr<core::TlsStream> tls);

struct Dialed {
  StreamPtr stream;
  Url url;  // the address dialled; an "x" scheme reads "s" after its handshake
};
// Opens a TCP or TLS connection for an rtsp, rtsps, rtspx, rtmp, rtmps or rtmpx address with
// the scheme's default port; `timeout` covers the connect and the TLS handshake.
boost::asio::awaitable<Result<Dialed>> Dial(Url url, std::chrono::milliseconds timeout);

}  // namespace vidaro::tcp

#endif  // VIDARO_PKG_TCP_STREAM_ASIO_H_
