#include "relay/modules/api/server.h"

#include "relay/core/output.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace vidaro::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A real server on 127.0.0.1:0 whose one handler the test sets; real clients talk to it.
class ServerTest : public ::testing::Test {
 protected:
  void Start(core::HttpHandler handler) {
    auto s = Server::Listen("127.0.0.1", 0);
    ASSERT_TRUE(s.ok()) << s.error().text();
    server_ = std::move(s.value());
    port_ = server_->port();
    ASSERT_NE(port_, 0);
    server_->Serve(std::move(handler), nullptr);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  tcp::socket Connect() {
    tcp::socket sock(ioc_);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return sock;
  }

  bhttp::response<bhttp::string_body> Get(const std::string& target) {
    beast::tcp_stream stream(Connect());
    stream.expires_after(10s);
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buf, res);
    return res;
  }

  asio::io_context ioc_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

asio::awaitable<void> Buffered(std::promise<core::Request>* seen, core::Request r,
                               core::ResponseWriter& w) {
  seen->set_value(r);
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(201);
  w.Write(std::string_view("hello"));
  co_return;
}

TEST_F(ServerTest, BufferedAnswerAndRequestView) {
  std::promise<core::Request> seen;
  Start([&seen](core::Request r, core::ResponseWriter& w) {
    return Buffered(&seen, std::move(r), w);
  });
  auto res = Get("/api/streams?src=a%20b&src=c+d&name");
  EXPECT_EQ(res.result_int(), 201);
  EXPECT_EQ(res.body(), "hello");
  EXPECT_EQ(res[bhttp::field::content_length], "5");
  core::Request r = seen.get_future().get();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/api/streams");
  EXPECT_EQ(r.query["src"], (std::vector<std::string>{"a b", "c d"}));
  EXPECT_EQ(r.QueryValue("name"), "");
  EXPECT_TRUE(r.query.count("name"));
  EXPECT_EQ(r.remote_addr.rfind("127.0.0.1:", 0), 0u);
}

// An output that always has its next chunk ready: "chunk0;", "chunk1;", ...
class Counting : public core::Output {
 public:
  void SetReady(std::function<void()>) override {}
  bool Take(std::vector<core::Chunk>& out) override {
    out.push_back(core::Chunk{"chunk" + std::to_string(n_++) + ";", nullptr, ""});
    return true;
  }

 private:
  int n_ = 0;
};

asio::awaitable<void> Streaming(std::promise<Status>* ended, core::Request,
                                core::ResponseWriter& w) {
  w.Header().Set("Content-Type", "multipart/x-mixed-replace; boundary=frame");
  ended->set_value(co_await w.Stream(std::make_shared<Counting>()));
}

TEST_F(ServerTest, StreamingWritesReachTheClientAndFailWhenItLeaves) {
  std::promise<Status> ended;
  Start([&ended](core::Request r, core::ResponseWriter& w) {
    return Streaming(&ended, std::move(r), w);
  });
  {
    beast::tcp_stream stream(Connect());
    stream.expires_after(10s);
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/stream", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    bhttp::read_header(stream, buf, parser);
    EXPECT_TRUE(parser.get().chunked());
    while (parser.get().body().size() < 40) {
      boost::system::error_code ec;
      bhttp::read_some(stream, buf, parser, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    EXPECT_EQ(parser.get().body().rfind("chunk0;chunk1;", 0), 0u);
  }  // the client leaves
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(f.get().ok());
}

asio::awaitable<void> Echo(std::promise<std::string>* last_error, core::Request,
                           core::ResponseWriter& w) {
  auto ws = co_await w.Upgrade();
  if (!ws.ok()) {
    last_error->set_value("upgrade: " + ws.error().text());
    co_return;
  }
  for (;;) {
    auto m = co_await (*ws)->Read();
    if (!m.ok()) {
      last_error->set_value(m.error().text());
      co_return;
    }
    if (m->binary) {
      (void)(*ws)->Send(true, m->data);
    } else {
      (void)(*ws)->Send(false, "echo " + m->data);
    }
  }
}

TEST_F(ServerTest, WebSocketUpgradeEchoes) {
  std::promise<std::string> last_error;
  Start([&last_error](core::Request r, core::ResponseWriter& w) {
    return Echo(&last_error, std::move(r), w);
  });
  beast::websocket::stream<tcp::socket> ws(Connect());
  ws.handshake("127.0.0.1", "/api/ws?src=Quvo");
  ws.write(asio::buffer(std::string(R"({"type":"mjpeg"})")));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_TRUE(ws.got_text());
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"(echo {"type":"mjpeg"})");
  buf.clear();
  ws.binary(true);
  ws.write(asio::buffer(std::string("\x01\x02", 2)));
  ws.read(buf);
  EXPECT_TRUE(ws.got_binary());
  EXPECT_EQ(beast::buffers_to_string(buf.data()), std::string("\x01\x02", 2));
  ws.close(beast::websocket::close_code::normal);
  auto f = last_error.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "websocket: close 1000");
}

// A client that sends its first frame in the same write as the upgrade request, then stays.
TEST_F(ServerTest, FrameBehindTheUpgradeRequestIsReadAndStopEndsTheSocket) {
  std::promise<std::string> last_error;
  Start([&last_error](core::Request r, core::ResponseWriter& w) {
    return Echo(&last_error, std::move(r), w);
  });
  tcp::socket sock = Connect();
  std::string out =
      "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  const std::string payload = "hi";
  const uint8_t mask[4] = {1, 2, 3, 4};
  out += '\x81';
  out += static_cast<char>(0x80 | payload.size());
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); i++) out += static_cast<char>(payload[i] ^ mask[i % 4]);
  asio::write(sock, asio::buffer(out));

  std::string in;
  char buf[512];
  const std::string want = std::string("\x81\x07") + "echo hi";
  while (in.find(want) == std::string::npos) {
    boost::system::error_code ec;
    size_t n = sock.read_some(asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << ec.message() << " after " << in;
    in.append(buf, n);
  }
  EXPECT_TRUE(in.starts_with("HTTP/1.1 101")) << in;

  // The client keeps its connection open; stopping the server ends the handler before Stop
  // returns.
  server_->Stop();
  auto f = last_error.get_future();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
}

asio::awaitable<void> PlainUpgrade(std::promise<bool>* refused, core::Request,
                                   core::ResponseWriter& w) {
  auto ws = co_await w.Upgrade();
  refused->set_value(!ws.ok());
  if (!ws.ok()) core::HttpError(w, ws.error().text(), 400);
}

TEST_F(ServerTest, UpgradeOfPlainRequestFails) {
  std::promise<bool> refused;
  Start([&refused](core::Request r, core::ResponseWriter& w) {
    return PlainUpgrade(&refused, std::move(r), w);
  });
  auto res = Get("/api/ws");
  EXPECT_TRUE(refused.get_future().get());
  EXPECT_EQ(res.result_int(), 400);
}

// Offers the same large picture at every Take, for as long as the writer takes.
class Endless : public core::Output {
 public:
  explicit Endless(size_t size) {
    auto p = std::make_shared<core::Packet>();
    p->Payload.assign(size, 0xab);
    picture_ = std::move(p);
  }
  void SetReady(std::function<void()> ready) override { ready(); }
  bool Take(std::vector<core::Chunk>& out) override {
    out.push_back(core::Chunk{"", picture_, ""});
    return true;
  }

 private:
  core::PacketPtr picture_;
};

constexpr size_t kPicture = 300 * 1000;

asio::awaitable<void> Pictures(core::Request, core::ResponseWriter& w) {
  auto ws = co_await w.Upgrade();
  if (!ws.ok()) co_return;
  (*ws)->Attach(std::make_shared<Endless>(kPicture));
  while ((co_await (*ws)->Read()).ok()) {
  }
}

// The upgrade by hand, so that the frames can be seen as they are on the wire.
tcp::socket Upgraded(tcp::socket sock, std::string& rest) {
  asio::write(sock, asio::buffer(std::string(
                        "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n")));
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) in.append(buf, sock.read_some(asio::buffer(buf)));
  rest = in.substr(in.find("\r\n\r\n") + 4);
  return sock;
}

TEST_F(ServerTest, PictureLeavesAsOneFrame) {
  Start(Pictures);
  std::string in;
  tcp::socket sock = Upgraded(Connect(), in);
  char buf[64 * 1024];
  // Two whole messages: each is one final binary frame with a 64-bit length.
  while (in.size() < 2 * (10 + kPicture)) in.append(buf, sock.read_some(asio::buffer(buf)));
  for (size_t at : {size_t{0}, 10 + kPicture}) {
    ASSERT_EQ(static_cast<uint8_t>(in[at]), 0x82) << "at " << at;
    ASSERT_EQ(static_cast<uint8_t>(in[at + 1]), 127) << "at " << at;
    uint64_t len = 0;
    for (size_t i = 2; i < 10; i++) len = len << 8 | static_cast<uint8_t>(in[at + i]);
    EXPECT_EQ(len, kPicture);
  }
}

// A client that reads nothing holds the writer only until the write deadline, then loses its
// socket: what it reads later ends within what the socket buffers held.
TEST_F(ServerTest, StalledWriteClosesTheSocket) {
  Start(Pictures);
  std::string in;
  tcp::socket sock = Upgraded(Connect(), in);
  std::this_thread::sleep_for(8s);  // past the 5 s deadline and one watchdog period
  size_t total = in.size();
  char buf[64 * 1024];
  boost::system::error_code ec;
  while (!ec && total < (64u << 20)) total += sock.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec) << "still streaming after " << total << " bytes";
}

}  // namespace
}  // namespace vidaro::api
