// The RTSP-over-WebSocket byte stream: the upgrade through the shared client, binary frames after.
#ifndef VIDARO_PKG_TCP_WEBSOCKET_CLIENT_H_
#define VIDARO_PKG_TCP_WEBSOCKET_CLIENT_H_

#include <boost/asio/awaitable.hpp>

#include <string>

#include "relay/pkg/tcp/stream.h"

namespace vidaro::tcp::websocket {

// The RTSP-over-WebSocket byte stream: the upgrade of a "ws://" or "wss://" address (http and
// https too) through the shared HTTP client, then binary frames both ways. Errors: "wrong
// status: " + status, "wrong websocket accept", "unsupported frame type: %d".
boost::asio::awaitable<Result<StreamPtr>> Dial(std::string address);

}  // namespace vidaro::tcp::websocket

#endif  // VIDARO_PKG_TCP_WEBSOCKET_CLIENT_H_
