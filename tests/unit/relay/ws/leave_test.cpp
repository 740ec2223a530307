// WebSocket clients of one MJPEG stream that leave mid-stream, some with a close frame and some
// by dropping the connection: each one's consumer is removed and the relay keeps serving.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "load/camera.h"
#include "relay/modules/streams/streams.h"

namespace vidaro {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using Client = websocket::stream<tcp::socket>;

std::unique_ptr<Client> Watch(asio::io_context& ioc, uint16_t port) {
  auto ws = std::make_unique<Client>(ioc);
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws->handshake("127.0.0.1", "/api/ws?src=cam");
  ws->write(asio::buffer(std::string(R"({"type":"mjpeg"})")));
  return ws;
}

// True once a binary message (a picture) has come.
bool GotPicture(Client& ws) {
  beast::flat_buffer buf;
  for (int i = 0; i < 10; i++) {
    buf.clear();
    ws.read(buf);
    if (ws.got_binary()) return true;
  }
  return false;
}

size_t Consumers() { return streams::Get("cam")->consumers().size(); }

TEST(WebSocketLeave, ClientsLeavingMidStreamAreForgotten) {
  const uint16_t port = load::ServeCamera();
  ASSERT_NE(port, 0);
  asio::io_context ioc;
  for (int round = 0; round < 3; round++) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 16; i++) clients.push_back(Watch(ioc, port));
    for (auto& c : clients) ASSERT_TRUE(GotPicture(*c));
    for (size_t i = 0; i < clients.size(); i++) {
      beast::error_code ec;
      if (i % 2 == 0) {
        clients[i]->close(websocket::close_code::normal, ec);
      } else {
        // Gone without a word, with pictures still on their way.
        clients[i]->next_layer().set_option(asio::socket_base::linger(true, 0), ec);
        clients[i]->next_layer().close(ec);
      }
    }
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (Consumers() > 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(Consumers(), 0u) << "round " << round;
  }
  // Still serving.
  auto last = Watch(ioc, port);
  EXPECT_TRUE(GotPicture(*last));
}

}  // namespace
}  // namespace vidaro
