// Do on the shared client against a loopback server that answers slowly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "relay/pkg/tcp/do.h"

namespace vidaro::tcp {
namespace {

using namespace std::chrono_literals;

// Answers one request with a body of `length` bytes sent one byte per `pace`, until the client
// goes away.
class TricklingServer {
 public:
  TricklingServer(size_t length, std::chrono::milliseconds pace) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, length, pace] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)!read(c, buf, sizeof buf);  // the request head, in one piece on loopback
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
      bool ok = send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      for (size_t i = 0; ok && i < length && !stop_; ++i) {
        std::this_thread::sleep_for(pace);
        ok = send(c, "x", 1, MSG_NOSIGNAL) == 1;
      }
      close(c);
    });
  }
  ~TricklingServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/slow"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every single read is well within its deadline, yet the exchange as a whole ends at its limit.
TEST(DoClient, WholeExchangeHasALimit) {
  TricklingServer server(60, 50ms);  // 3 s for the whole body
  HttpRequest req;
  req.url = *ParseUrl(server.Url());
  req.read_timeout = 2s;
  req.exchange_limit = 600ms;
  auto res = DoBlocking(req);
  ASSERT_TRUE(res.ok()) << res.error().text();
  ASSERT_TRUE(res->body);
  size_t got = 0;
  Status end;
  uint8_t buf[16];
  for (;;) {
    core::IoResult r = res->body->Read(buf);
    got += r.n;
    if (!r.status.ok()) {
      end = r.status;
      break;
    }
  }
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().text(), "http: exchange took longer than 600ms");
  EXPECT_LT(got, 60u);
}

}  // namespace
}  // namespace vidaro::tcp
