// The relay's shared HTTP(S) client (tcp::Do on the core's network layer) against Python's
// http.server on loopback: Digest and Basic, redirects, streamed bodies and their deadlines,
// the connection handed over after a protocol switch, TLS rules; and the WebRTC clients'
// WebSocket signalling channel over TLS.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "relay/core/net.h"
#include "relay/modules/webrtc/ws_client.h"
#include "relay/pkg/tcp/do.h"

extern char** environ;

namespace vidaro::tcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The peer lives while its standard input is open.
class Peer {
 public:
  explicit Peer(std::vector<std::string> extra = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> argv = {"python3", PEER_SCRIPT};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[32] = {};
    if (f && fgets(line, sizeof line, f)) port_ = std::atoi(line);
    if (f) fclose(f);
  }
  ~Peer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Url(const std::string& scheme, const std::string& userinfo,
                  const std::string& path) const {
    return scheme + "://" + userinfo + "127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int port_ = 0;
};

HttpRequest Req(const std::string& url, const std::string& method = "GET") {
  HttpRequest r;
  r.method = method;
  auto u = ParseUrl(url);
  EXPECT_TRUE(u) << url;
  if (u) r.url = *u;
  r.timeout = r.read_timeout = 5s;
  return r;
}

std::string ReadBody(HttpBody& b) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = b.Read(buf);
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (!r.status.ok()) return out;
  }
}

// Runs a coroutine on the I/O pool and waits for what it returns.
template <class T>
boost::asio::awaitable<void> Into(boost::asio::awaitable<T> op, std::shared_ptr<std::promise<T>> p) {
  p->set_value(co_await std::move(op));
}
template <class T>
T RunCo(boost::asio::awaitable<T> op) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  auto holder = std::make_shared<boost::asio::awaitable<T>>(std::move(op));
  core::Spawn([holder, p] { return Into(std::move(*holder), p); }, "test");
  return f.get();
}

TEST(HttpClient, Authorization) {
  Peer peer;
  ASSERT_GT(peer.port(), 0);
  struct Case {
    const char* user;
    const char* path;
    int status;
    const char* body;
    const char* error;
  };
  const Case kCases[] = {
      {"admin:secret@", "/digest", 200, "digest ok GET", ""},
      {"admin:secret@", "/digest?qop", 200, "digest ok GET", ""},
      {"admin:secret@", "/ISAPI/digest", 200, "digest ok GET", ""},
      {"admin:secret@", "/basic", 200, "basic ok", ""},
      {"admin:wrong@", "/digest", 403, "wrong answer", ""},
      {"", "/digest", 401, "who?", ""},
      {"admin:secret@", "/hop/3", 200, "arrived", ""},
      {"", "/hop/10", 200, "arrived", ""},
      {"", "/hop/11", 0, "", "http: stopped after 10 redirects"},
      {"", "/bighead", 0, "", "answer header too large"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto res = DoBlocking(Req(peer.Url("http", c.user, c.path)));
    if (*c.error) {
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().text().find(c.error), std::string::npos) << res.error().text();
      continue;
    }
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status_code, c.status);
    ASSERT_TRUE(res->body);
    EXPECT_EQ(ReadBody(*res->body), c.body);
  }
}

TEST(HttpClient, PostBodyAndSeeOther) {
  Peer peer;
  auto r = Req(peer.Url("http", "", "/echo"), "PUT");
  r.body = "payload";
  auto res = DoBlocking(r);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(ReadBody(*res->body), "PUT payload");

  r = Req(peer.Url("http", "", "/moved"), "POST");
  r.body = "dropped";
  res = DoBlocking(r);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status_code, 404);  // a 303 goes on as a GET, which /echo does not serve
  EXPECT_EQ(res->url.path, "/echo");
}

TEST(HttpClient, EndlessBodyStreamsAndStallTimesOut) {
  Peer peer;
  auto res = DoBlocking(Req(peer.Url("http", "", "/stream")));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->header.Get("Content-Type"), "multipart/x-mixed-replace; boundary=b");
  // Parts arrive as they are sent, long before the body (1000 parts, 50 s) could end.
  std::string seen;
  uint8_t buf[256];
  const auto start = std::chrono::steady_clock::now();
  while (seen.find("part 3") == std::string::npos) {
    auto n = RunCo(res->body->ReadSome(buf));
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_GT(*n, 0u);
    seen.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(seen.starts_with("--b\r\n\r\npart 0\r\n")) << seen;
  ASSERT_TRUE(res->body->Close().ok());
  auto after = RunCo(res->body->ReadSome(buf));
  EXPECT_FALSE(after);

  auto stall = Req(peer.Url("http", "", "/stall"));
  stall.read_timeout = 300ms;
  res = DoBlocking(stall);
  ASSERT_TRUE(res) << res.error().text();
  auto first = res->body->Read(buf);
  EXPECT_EQ(first.n, 1u);
  auto second = res->body->Read(buf);
  EXPECT_TRUE(core::IsTimeout(second.status)) << second.status.error().text();
}

boost::asio::awaitable<std::string> Upgrade(std::string url) {
  auto req = Req(url);
  auto slot = WithConn(req);
  req.header.Set("Connection", "Upgrade");
  req.header.Set("Upgrade", "echo");
  auto res = co_await Do(std::move(req));
  if (!res) co_return "do: " + res.error().text();
  if (res->status_code != 101 || !slot->conn) co_return "status " + res->status;
  std::string got;
  uint8_t buf[64];
  while (got.size() < 5) {  // sent with the head: must not be lost
    auto n = co_await slot->conn->ReadSome(buf, 2s);
    if (!n) co_return "read: " + n.error().text();
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  if (auto w = co_await slot->conn->WriteAll(core::AsBytes("ping"), 2s); !w.ok()) {
    co_return "write: " + w.error().text();
  }
  while (got.size() < 14) {
    auto n = co_await slot->conn->ReadSome(buf, 2s);
    if (!n) co_return "read: " + n.error().text();
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)slot->conn->Close();
  co_return got;
}

TEST(HttpClient, ConnectionAfterProtocolSwitch) {
  Peer peer;
  EXPECT_EQ(RunCo(Upgrade(peer.Url("http", "", "/upgrade"))), "helloecho ping");
}

// A self-signed certificate for localhost in a folder of its own.
struct SelfSigned {
  SelfSigned() {
    fs::create_directories(dir);
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 "
                            "-subj /CN=localhost -keyout " + key + " -out " + cert + " 2>/dev/null";
    made = std::system(cmd.c_str()) == 0;
  }
  ~SelfSigned() { fs::remove_all(dir); }
  const fs::path dir = fs::temp_directory_path() / ("tiltara_tls_" + std::to_string(getpid()));
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  bool made = false;
};

TEST(HttpClient, TlsRules) {
  SelfSigned tls;
  ASSERT_TRUE(tls.made);
  const std::string& cert = tls.cert;
  const std::string& key = tls.key;
  {
    Peer peer({cert, key});
    ASSERT_GT(peer.port(), 0);
    const std::string port = std::to_string(peer.port());
    struct Case {
      std::string url;
      bool ok;
    };
    const Case kCases[] = {
        {"https://admin:secret@127.0.0.1:" + port + "/basic", true},  // an IP: not verified
        {"httpx://admin:secret@localhost:" + port + "/basic", true},  // never verified
        {"https://admin:secret@localhost:" + port + "/basic", false},  // self-signed: refused
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.url);
      auto res = DoBlocking(Req(c.url));
      ASSERT_EQ(bool(res), c.ok) << (res ? res->status : res.error().text());
      if (!c.ok) continue;
      EXPECT_EQ(res->url.scheme, "https");
      EXPECT_EQ(ReadBody(*res->body), "basic ok");
    }
    auto up = Req("https://127.0.0.1:" + port + "/upgrade");
    auto slot = WithConn(up);
    auto res = DoBlocking(up);
    ASSERT_TRUE(res) << res.error().text();
    ASSERT_TRUE(slot->conn);
    EXPECT_TRUE(slot->conn->Tls());
    uint8_t buf[5];
    auto r = slot->conn->Read(buf);  // the blocking form, from this test's own thread
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hello");
  }
}

// What the child of the test below does: "" when the channel behaved, else what went wrong.
std::string SignalOverTls(int port) {
  const std::string at = ":" + std::to_string(port) + "/ws";
  // The certificate names localhost, not the address.
  if (auto wrong = webrtc::WsChannel::Dial("wss://127.0.0.1" + at, 5s); wrong) {
    return "a certificate for another name was taken";
  }
  auto ch = webrtc::WsChannel::Dial("wss://localhost" + at, 5s);
  if (!ch) return "dial: " + ch.error().text();
  std::vector<std::string> got;
  auto wait = [&](size_t n) {
    for (int i = 0; i < 50 && got.size() < n && (*ch)->Failed().ok(); i++) {
      (*ch)->Run(100ms);
      for (auto& m : (*ch)->Take()) got.push_back(m);
    }
  };
  wait(1);
  (*ch)->Send("ping");
  wait(2);
  if (got == std::vector<std::string>{"hello", "ping"}) return "";
  const auto failed = (*ch)->Failed();
  return std::to_string(got.size()) + " messages" + (failed.ok() ? "" : ": " + failed.error().text());
}

// The signalling channel over TLS takes a server whose certificate the system trusts and whose
// name it carries, and reads and writes through the session.
TEST(WebSocketClient, TlsChecksTheCertificateAndItsName) {
  SelfSigned tls;
  ASSERT_TRUE(tls.made);
  Peer peer({tls.cert, tls.key});
  ASSERT_GT(peer.port(), 0);
  // The system's trust store is read when a process first checks a certificate: the check runs
  // in a fresh process that trusts this certificate alone (the test is run again there, up to
  // this point, with a certificate and a peer of its own).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("SSL_CERT_FILE", tls.cert.c_str(), 1);
        const std::string fault = SignalOverTls(peer.port());
        std::fprintf(stderr, "%s\n", fault.c_str());
        fs::remove_all(tls.dir);
        std::_Exit(fault.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpClient, BlockingFormsRefuseAnIoThread) {
  auto r = RunCo([]() -> boost::asio::awaitable<std::string> {
    auto res = DoBlocking(Req("http://127.0.0.1:1/"));
    co_return res ? std::string("answered") : res.error().text();
  }());
  EXPECT_EQ(r, "http: blocking call on an I/O thread");
}

}  // namespace
}  // namespace vidaro::tcp
