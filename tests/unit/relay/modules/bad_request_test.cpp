// Request heads the HTTP server's parser refuses get a status line and "Connection: close"
// before the connection closes (none closes it without a word), sent from a raw socket on
// loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "load/camera.h"

namespace vidaro::bad_request {

using namespace std::chrono_literals;

uint16_t Relay() {
  static const uint16_t port = load::ServeCamera();
  return port;
}

// Sends `request` and reads until the server closes (bounded).
std::string Exchange(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const auto end = std::chrono::steady_clock::now() + 20s;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

TEST(BadRequest, RefusedHeadsGetAStatusAndClose) {
  const uint16_t port = Relay();
  ASSERT_NE(port, 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string get = "GET /api/streams HTTP/1.1\r\n" + host;
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"NUL in a value", get + std::string("X-A: a\0b\r\n\r\n", 12), "400"},
      {"NUL in a name", get + std::string("X-\0A: a\r\n\r\n", 11), "400"},
      {"0x80 in a name", get + "X-\x80: a\r\n\r\n", "400"},
      // Obsolete text in a value, which HTTP still allows: answered as any request.
      {"0x80 in a value", get + "X-A: \x80\r\nConnection: close\r\n\r\n", "200"},
      {"0x80 alone as a line", get + "\x80\r\n\r\n", "400"},
      {"a control byte in the target", "GET /api/\x01streams HTTP/1.1\r\n" + host + "\r\n", "400"},
      {"no version", "GET /api/streams\r\n" + host + "\r\n", "400"},
      {"headers too large", get + "X-Pad: " + std::string(20 * 1024, 'a') + "\r\n\r\n", "431"},
      {"many small headers", [&] {
         std::string r = get;
         for (int i = 0; i < 1000; i++) r += "X-" + std::to_string(i) + ": 0123456789\r\n";
         return r + "\r\n";
       }(), "431"},
      {"target too long",
       "GET /api/streams?src=" + std::string(17 * 1024, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       "414"},
      {"target too long, unfinished", "GET /" + std::string(40 * 1024, 'a'), "414"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Exchange(port, c.request);
    EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + c.status + " ")) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  }
  // A good request still goes through.
  EXPECT_TRUE(Exchange(port, get + "Connection: close\r\n\r\n").starts_with("HTTP/1.1 200 "));
}

}  // namespace vidaro::bad_request
