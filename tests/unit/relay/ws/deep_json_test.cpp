// JSON nested far too deep, sent to a real relay by a real client: over "api/ws" (a value
// 100,000 deep, as deep as the largest message allows, a V2 "webrtc" offer whose
// "ice_servers" nest 50,000 deep) and as the body of "api/webrtc" (a million deep). Each is answered with an error and the relay, the connection included, serves
// what comes next.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "load/camera.h"
#include "relay/core/json_parse.h"
#include "relay/modules/webrtc/webrtc.h"
#include "support/loopback_stun.h"

namespace vidaro {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The relay with the stream "cam" and the WebRTC module, on loopback only.
uint16_t RelayPort() {
  static auto* stun = new tiltara::testing::LoopbackStun();
  static const uint16_t port = load::ServeCamera([](core::Registry& registry) {
    webrtc::Settings s;
    s.listen = "127.0.0.1:0";
    s.stun_host = "127.0.0.1";
    s.stun_port = stun->port();
    s.filters.Loopback = true;
    s.filters.IPs = std::vector<std::string>{"127.0.0.1"};
    s.filters.Networks = std::vector<std::string>{"udp4", "tcp4"};
    webrtc::SetSettings(s);
    webrtc::Init(registry);
  });
  return port;
}

// Blocking reads give up after 20 s instead of hanging the test.
void BoundReads(tcp::socket& s) {
  timeval tv{20, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

using Client = websocket::stream<tcp::socket>;

// The next text message, skipping binary ones; null when none comes.
nlohmann::json NextText(Client& ws) {
  for (int i = 0; i < 200; ++i) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) return nullptr;
    if (ws.got_text()) return nlohmann::json::parse(beast::buffers_to_string(buf.data()));
  }
  return nullptr;
}

TEST(DeepJson, WebSocketMessagesNestedTooDeepAreAnsweredAndTheConnectionGoesOn) {
  const uint16_t port = RelayPort();
  ASSERT_NE(port, 0);
  asio::io_context ioc;
  Client ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  BoundReads(ws.next_layer());
  ws.handshake("127.0.0.1", "/api/ws?src=cam");
  const std::string too_deep = "ws: " + core::JsonTooDeepText();
  const struct {
    const char* name;
    std::string message;
  } kCases[] = {
      {"unregistered_type", R"({"type":"nothing","value":)" + Nested(100000) + "}"},
      {"mjpeg", R"({"type":"mjpeg","value":)" + Nested(100000) + "}"},
      {"webrtc_ice_servers",
       R"({"type":"webrtc","value":{"type":"offer","sdp":"v=0","ice_servers":)" + Nested(50000) +
           "}}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ws.text(true);
    ws.write(asio::buffer(c.message));
    const auto reply = NextText(ws);
    ASSERT_TRUE(reply.is_object()) << "no answer";
    EXPECT_EQ(reply.value("type", ""), "error");
    EXPECT_EQ(reply.value("value", ""), too_deep);
  }
  // The offer's handler still runs, and reads ice_servers nested within the bound.
  ws.write(asio::buffer(
      std::string(R"({"type":"webrtc","value":{"type":"offer","sdp":"v=0","ice_servers":)") +
      Nested(8) + "}}"));
  const auto reply = NextText(ws);
  ASSERT_TRUE(reply.is_object()) << "no answer";
  EXPECT_EQ(reply.value("type", ""), "error");
  EXPECT_EQ(reply.value("value", "").rfind("webrtc: ", 0), 0u) << reply.dump();
  EXPECT_NE(reply.value("value", "").find("ice servers"), std::string::npos) << reply.dump();
  // And the same connection streams.
  ws.write(asio::buffer(std::string(R"({"type":"mjpeg"})")));
  bool picture = false;
  for (int i = 0; i < 50 && !picture; ++i) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    ASSERT_FALSE(ec) << ec.message();
    picture = ws.got_binary();
  }
  EXPECT_TRUE(picture);
}

TEST(DeepJson, HttpOfferNestedTooDeepIsRefusedWithItsText) {
  const uint16_t port = RelayPort();
  ASSERT_NE(port, 0);
  asio::io_context ioc;
  for (const std::string& body :
       {R"({"type":"offer","sdp":)" + Nested(1000000) + "}", Nested(50000)}) {
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    BoundReads(s);
    http::request<http::string_body> req{http::verb::post, "/api/webrtc?src=cam", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_EQ(res.body(), core::JsonTooDeepText() + "\n");
  }
  // Still serving.
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  BoundReads(s);
  http::request<http::empty_body> req{http::verb::get, "/api/streams", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_NE(res.body().find("cam"), std::string::npos);
}

}  // namespace
}  // namespace vidaro
