// Do on the relay's shared HTTP client against loopback servers: credentials from the address,
// the one Digest answer, a 401 kept as a response, transport errors and the limit of a whole
// exchange.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "relay/pkg/tcp/auth.h"
#include "relay/pkg/tcp/do.h"

namespace vidaro::tcp {
namespace {

using namespace std::chrono_literals;

// Listens on a loopback port and hands every accepted connection to `serve`, one at a time,
// until it is destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd, const std::atomic<bool>& stop)> serve) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        serve(c, stop_);
        close(c);
      }
    });
  }
  ~LoopbackServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url(const std::string& userinfo, const std::string& path) const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The request head, up to its blank line (no request here has a body).
std::string ReadHead(int c) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

bool SendAll(int c, const std::string& s) {
  return send(c, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

std::string HeaderOf(const std::string& head, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(head, m, std::regex("\r\n" + name + ": *([^\r]*)", std::regex::icase))) {
    return "";
  }
  return m[1];
}

// Answers each request with the next status and challenge of its script (one request per
// connection) and keeps the request heads.
struct Script {
  std::mutex mu;
  std::deque<std::pair<int, std::string>> answers;  // status, WWW-Authenticate ("" = none)
  std::vector<std::string> heads;

  void Serve(int c) {
    std::string head = ReadHead(c);
    std::pair<int, std::string> a{500, ""};
    {
      std::lock_guard lock(mu);
      heads.push_back(head);
      if (!answers.empty()) {
        a = answers.front();
        answers.pop_front();
      }
    }
    std::string res = "HTTP/1.1 " + std::to_string(a.first) +
                      (a.first == 200 ? " OK" : " Unauthorized") +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n";
    if (!a.second.empty()) res += "WWW-Authenticate: " + a.second + "\r\n";
    SendAll(c, res + "\r\n");
  }
};

Result<HttpResponse> Get(const std::string& url) {
  HttpRequest req;
  req.url = *ParseUrl(url);
  req.timeout = 5s;
  return DoBlocking(req);
}

TEST(DoClient, DigestAnswers) {
  struct Case {
    const char* name;
    const char* path;
    const char* challenge;
    const char* first_auth;  // Authorization of the first request
    const char* retry_auth;  // the start of the second's; nullptr = no retry
    const char* error;       // "" = the second response is the result
  };
  const Case kCases[] = {
      {"isapi_no_qop", "/ISAPI/x?y=1", "Digest realm=\"cam\", nonce=\"n1\"", "",
       "Digest username=\"admin\", realm=\"cam\", nonce=\"n1\", uri=\"/ISAPI/x?y=1\", "
       "response=\"c661d889c6ed4b3c5d7d67e4dfdc8ae8\"",
       ""},
      {"isapi_qop", "/ISAPI/x?y=1", "Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\"", "",
       "Digest username=\"admin\", realm=\"cam\", nonce=\"n1\", uri=\"/ISAPI/x?y=1\", qop=auth, "
       "nc=00000001, cnonce=\"",
       ""},
      {"basic_first", "/a", "Digest realm=\"cam\", nonce=\"n1\"", "Basic YWRtaW46c2VjcmV0",
       "Digest username=\"admin\"", ""},
      {"qop_list", "/a", "Digest realm=\"cam\", nonce=\"n1\", qop=\"auth,auth-int\"",
       "Basic YWRtaW46c2VjcmV0", nullptr,
       "unsupported qop: Digest realm=\"cam\", nonce=\"n1\", qop=\"auth,auth-int\""},
      {"not_digest", "/a", "Basic realm=\"cam\"", "Basic YWRtaW46c2VjcmV0", nullptr,
       "unsupported auth: Basic realm=\"cam\""},
      {"names_without_case", "/ISAPI/x?y=1", "digest xrealm=\"evil\", Realm=\"cam\", NONCE=\"n1\"",
       "",
       "Digest username=\"admin\", realm=\"cam\", nonce=\"n1\", uri=\"/ISAPI/x?y=1\", "
       "response=\"c661d889c6ed4b3c5d7d67e4dfdc8ae8\"",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.answers = {{401, c.challenge}, {200, ""}};
    LoopbackServer server([&script](int fd, const std::atomic<bool>&) { script.Serve(fd); });
    auto r = Get(server.Url("admin:secret@", c.path));
    std::lock_guard lock(script.mu);
    ASSERT_GE(script.heads.size(), 1u);
    EXPECT_EQ(HeaderOf(script.heads[0], "Authorization"), c.first_auth);
    EXPECT_TRUE(script.heads[0].starts_with(std::string("GET ") + c.path + " HTTP/1.1\r\n"))
        << script.heads[0];
    if (!c.retry_auth) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(script.heads.size(), 1u);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status_code, 200);
    ASSERT_EQ(script.heads.size(), 2u);
    const std::string retry = HeaderOf(script.heads[1], "Authorization");
    EXPECT_TRUE(retry.starts_with(c.retry_auth)) << retry;
    if (std::string_view(c.name) == "isapi_qop") {
      // The answer to a fresh client nonce, as RFC 7616 computes it.
      std::smatch m;
      ASSERT_TRUE(
          std::regex_search(retry, m, std::regex("cnonce=\"([^\"]+)\", response=\"([0-9a-f]+)\"")));
      EXPECT_EQ(m[1].str().size(), 32u);
      EXPECT_EQ(m[2].str(), HexMD5({HexMD5({"admin", "cam", "secret"}), "n1", "00000001",
                                    m[1].str(), "auth", HexMD5({"GET", "/ISAPI/x?y=1"})}));
    }
  }
}

TEST(DoClient, WithoutUserA401IsAResponse) {
  Script script;
  script.answers = {{401, "Digest realm=\"x\", nonce=\"y\""}};
  LoopbackServer server([&script](int fd, const std::atomic<bool>&) { script.Serve(fd); });
  auto r = Get(server.Url("", "/a"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status_code, 401);
  std::lock_guard lock(script.mu);
  ASSERT_EQ(script.heads.size(), 1u);
  EXPECT_EQ(HeaderOf(script.heads[0], "Authorization"), "");
}

TEST(DoClient, TransportErrorsAreReturned) {
  // A port nobody listens on: bound, then closed again.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  const std::string refused = "http://u:p@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/a";
  // A server that reads the request and hangs up without a word.
  LoopbackServer silent([](int c, const std::atomic<bool>&) { ReadHead(c); });
  for (const std::string& url : {refused, silent.Url("u:p@", "/a")}) {
    SCOPED_TRACE(url);
    auto r = Get(url);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text().empty());
  }
}

// Every single read is well within its deadline, yet the exchange as a whole ends at its limit.
TEST(DoClient, WholeExchangeHasALimit) {
  // Answers with a body of 60 bytes sent one byte per 50 ms (3 s in all), until the client goes.
  LoopbackServer server([](int c, const std::atomic<bool>& stop) {
    ReadHead(c);
    bool ok = SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n");
    for (size_t i = 0; ok && i < 60 && !stop; ++i) {
      std::this_thread::sleep_for(50ms);
      ok = SendAll(c, "x");
    }
  });
  HttpRequest req;
  req.url = *ParseUrl(server.Url("", "/slow"));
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
