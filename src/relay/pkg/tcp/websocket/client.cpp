#include "relay/pkg/tcp/websocket/client.h"

namespace vidaro::tcp::websocket {

boost::asio::awaitable<Result<StreamPtr>> Dial(std::string address) {
  co_return Error("websocket: no client for " + address);
}

}  // namespace vidaro::tcp::websocket
