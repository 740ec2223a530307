// The relay's HTTP answers to awkward clients on real loopback sockets: HEAD on streaming routes
// with a request pipelined behind it, "api/ws" without an upgrade, "api/frame.jpeg" closing
// after its picture, large refused uploads to "api/stream", and graph requests naming many
// streams of a large registry. The relay runs its API, WebSocket, stream, MJPEG, MP4 and HTTP
// source modules, as the program does.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "load/camera.h"
#include "relay/modules/http/http.h"
#include "relay/modules/mp4/mp4.h"
#include "relay/modules/streams/streams.h"

namespace vidaro {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::atomic<int> dials{0};  // of the stream "head", whose source counts its dials

// The relay once per test process, with the streams "cam" and "head" (both cameras).
uint16_t Relay() {
  static const uint16_t port = [] {
    const uint16_t p = load::ServeCamera([](core::Registry& registry) {
      http::Init(registry);
      mp4::Init(registry);
      registry.HandleScheme("counted",
                            [](const std::string&) -> Result<std::shared_ptr<core::Producer>> {
                              ++dials;
                              return std::shared_ptr<core::Producer>(
                                  std::make_shared<load::Camera>());
                            });
    });
    if (p != 0 && !streams::New("head", {"counted:head"})) return uint16_t{0};
    return p;
  }();
  return port;
}

class HttpAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = Relay();
    ASSERT_NE(port_, 0);
  }
  beast::tcp_stream Connect() {
    beast::tcp_stream s(ioc_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    s.expires_after(30s);  // a server that never answers fails the test instead of hanging it
    return s;
  }
  bhttp::response<bhttp::string_body> Ask(bhttp::verb method, const std::string& target) {
    auto s = Connect();
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    if (method == bhttp::verb::post) req.body() = "{}";
    req.prepare_payload();
    bhttp::write(s, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    return res;
  }

  asio::io_context ioc_;
  uint16_t port_ = 0;
};

TEST_F(HttpAnswers, HeadOfAStreamIsItsHeaderAloneAndThePipelinedRequestIsAnswered) {
  struct Case {
    std::string target;
    std::string type;  // Content-Type of the answer ("" = none)
    int dials;         // of the source: a stream's head needs none
  };
  const Case cases[] = {
      {"/api/stream.mjpeg?src=head", "multipart/x-mixed-replace; boundary=frame", 0},
      {"/api/stream.mp4?src=head", "video/mp4", 0},
      {"/api/stream.ascii?src=head", "", 0},
      {"/api/stream.y4m?src=head", "", 0},
      {"/api/frame.jpeg?src=head", "image/jpeg", 1},  // its length needs the picture
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const int before = dials;
    auto s = Connect();
    const std::string out = "HEAD " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                            "GET /api/streams?src=cam HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(s, asio::buffer(out));
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::empty_body> head;
    head.skip(true);  // the answer to HEAD has no body, whatever its header says
    bhttp::read(s, buf, head);
    EXPECT_EQ(head.get().result_int(), 200);
    EXPECT_EQ(head.get()[bhttp::field::content_type], c.type);
    bhttp::response_parser<bhttp::string_body> next;
    beast::error_code ec;
    bhttp::read(s, buf, next, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(next.get().result_int(), 200);
    EXPECT_NE(next.get().body().find("\"producers\""), std::string::npos) << next.get().body();
    EXPECT_EQ(dials - before, c.dials);
  }
}

// What plays and publishes answer: the play's error, a stream or source that is not there, a
// publish nobody takes. (That their dials hold no worker is the dial load test's.)
TEST_F(HttpAnswers, PlayAndPublishAnswerWithTheirErrors) {
  struct Case {
    std::string target;
    int status;
    std::string body;  // its start
  };
  const Case cases[] = {
      {"/api/streams?dst=cam&src=counted:play", 500, "can't find consumer"},
      {"/api/streams?dst=cam&src=nosuch:x", 500, ""},
      {"/api/streams?dst=nosuch&src=nosuch", 404, ""},
      {"/api/streams?src=cam", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto res = Ask(bhttp::verb::post, c.target);
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    EXPECT_TRUE(res.body().starts_with(c.body)) << res.body();
  }
}

// HEAD of a buffered answer is GET's status and headers, its length included, without the body:
// the request pipelined behind it is read as a request of its own.
TEST_F(HttpAnswers, HeadOfAnAnswerIsGetsHeader) {
  struct Case {
    std::string target;
    int status;
    std::string type;
    bool same_length;  // the answer does not change between the two requests
  };
  const Case cases[] = {
      {"/api/streams?src=nosuch", 404, "", true},  // an empty body
      {"/api/streams?src=cam", 200, "application/json", false},
      // Probes: HEAD attaches the probe as GET does, and fails as GET does.
      {"/api/streams?src=cam&video", 200, "application/json", false},
      {"/api/streams?src=cam&audio", 500, "text/plain; charset=utf-8", true},
      {"/api/streams?src=cam&microphone", 500, "text/plain; charset=utf-8", true},
      {"/api/streams", 200, "application/json", false},
      {"/api/log", 200, "application/jsonlines", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto s = Connect();
    const std::string out = "HEAD " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + "GET " +
                            c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(s, asio::buffer(out));
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::empty_body> head;
    head.skip(true);
    bhttp::read(s, buf, head);
    bhttp::response_parser<bhttp::string_body> get;
    beast::error_code ec;
    bhttp::read(s, buf, get, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(head.get().result_int(), c.status);
    EXPECT_EQ(get.get().result_int(), c.status);
    EXPECT_EQ(head.get()[bhttp::field::content_type], c.type);
    EXPECT_EQ(get.get()[bhttp::field::content_type], c.type);
    const std::string length(head.get()[bhttp::field::content_length]);
    EXPECT_NE(length, "");
    if (c.same_length) {
      EXPECT_EQ(length, std::to_string(get.get().body().size()));
    }
  }
}

TEST_F(HttpAnswers, WebSocketRouteRefusesARequestThatIsNoUpgrade) {
  for (auto method : {bhttp::verb::get, bhttp::verb::post}) {
    SCOPED_TRACE(bhttp::to_string(method));
    auto res = Ask(method, "/api/ws?src=cam");
    EXPECT_EQ(res.result_int(), 426);
    EXPECT_EQ(res[bhttp::field::upgrade], "websocket");
    EXPECT_EQ(res.body(), "websocket: not an upgrade request\n");
  }
}

TEST_F(HttpAnswers, SinglePictureClosesTheConnectionAfterIt) {
  auto s = Connect();
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/frame.jpeg?src=cam", 11};
  req.set(bhttp::field::host, "127.0.0.1");  // HTTP/1.1: the client would keep it open
  bhttp::write(s, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res);
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[bhttp::field::content_type], "image/jpeg");
  EXPECT_EQ(res[bhttp::field::connection], "close");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_FALSE(res.body().empty());
  beast::error_code ec;
  char more[16];
  (void)s.read_some(asio::buffer(more), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// Clients that push a large body the relay does not recognise, all of it, and only then read,
// as a plain HTTP client does: the relay has answered long before, and every one of them must
// get its body out (a reset would make such a client give up) and then read that answer.
TEST_F(HttpAnswers, EveryClientOfARefusedLargeUploadReadsTheError) {
  constexpr int kClients = 10;
  constexpr size_t kBody = 8u << 20;
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; i++) {
    threads.emplace_back([this, i, &answers] {
      asio::io_context ioc;
      tcp::socket sock(ioc);
      beast::error_code ec;
      sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (ec) {
        answers[i] = "connect: " + ec.message();
        return;
      }
      const std::string head = "POST /api/stream?dst=cam HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
      const std::vector<char> zeros(kBody, 0);
      asio::write(sock, std::vector<asio::const_buffer>{asio::buffer(head), asio::buffer(zeros)},
                  ec);
      std::string in = ec ? "[write: " + ec.message() + "]\n" : "";
      char buf[4096];
      for (;;) {
        size_t n = sock.read_some(asio::buffer(buf), ec);
        in.append(buf, n);
        if (ec) break;
      }
      if (ec != asio::error::eof) in += "\n[read: " + ec.message() + "]";
      answers[i] = in;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 500")) << answers[i];
    EXPECT_NE(answers[i].find("magic: unsupported header: 0000"), std::string::npos) << answers[i];
  }
}

// Counts the bytes written to the text log.
class LogBytes : public tiltara::app::LogWriter {
 public:
  void Write(std::string_view line) override { bytes += line.size(); }
  std::atomic<size_t> bytes{0};
};

TEST_F(HttpAnswers, GraphOfALargeRegistryKeepsTheLogSmallAndItsNamesBounded) {
  constexpr int kStreams = 3000;
  for (int i = 0; i < kStreams; i++) {
    ASSERT_TRUE(streams::New("stream-with-a-longer-name-" + std::to_string(i), {}));
  }
  auto log = std::make_shared<LogBytes>();
  tiltara::app::SetLogWriter(log);
  struct Case {
    int names;
    const char* repeated;  // one short name given every time; else the streams in turn
    int status;
  };
  for (const Case c : {Case{100, nullptr, 200}, Case{101, nullptr, 400}, Case{2500, "a", 400}}) {
    SCOPED_TRACE(c.names);
    std::string target = "/api/streams.dot?";
    for (int i = 0; i < c.names; i++) {
      target += "src=" +
                (c.repeated ? std::string(c.repeated)
                            : "stream-with-a-longer-name-" + std::to_string(i)) +
                "&";
    }
    log->bytes = 0;
    auto res = Ask(bhttp::verb::get, target);
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    if (c.status == 400) {
      EXPECT_EQ(res.body(), "streams.dot: at most 100 src values\n");
    }
    // A few hundred bytes a lookup at most, whatever the size of the registry.
    EXPECT_LT(log->bytes.load(), static_cast<size_t>(c.names) * 512 + 4096);
  }
  tiltara::app::SetLogWriter(nullptr);
}

}  // namespace
}  // namespace vidaro
