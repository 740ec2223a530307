// The pure rules of Do and Dial: which scheme, port, TLS and verification an address gets.
#include "relay/pkg/tcp/do.h"

#include <gtest/gtest.h>

#include "relay/pkg/tcp/dial.h"

namespace vidaro::tcp {
namespace {

HttpRequest Get(const char* url) {
  HttpRequest r;
  r.url = *ParseUrl(url);
  return r;
}

// A line break in the realm (a header folded by a hostile server) is refused; the error text
// stays one line.
TEST(Do, DigestAnswerRefusesALineBreakInTheChallenge) {
  auto r = DigestAnswer("Digest realm=\"cam\r\nX-Injected: 1\", nonce=\"n1\"", "GET", "/a", "admin",
                        "secret", "CN");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "unsupported auth: Digest realm=\"cam??X-Injected: 1\", nonce=\"n1\"");
}

TEST(Do, TlsRules) {
  struct Case {
    const char* url;
    const char* scheme;
    bool insecure;
  };
  const Case kCases[] = {{"httpx://localhost/a", "https", true},
                         {"https://127.0.0.1/a", "https", true},
                         {"https://localhost/a", "https", false},
                         {"http://127.0.0.1/a", "http", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    HttpRequest r = Get(c.url);
    ApplyTlsRules(r);
    EXPECT_EQ(r.url.scheme, c.scheme);
    EXPECT_EQ(r.insecure_tls, c.insecure);
  }
}

TEST(Dial, Plans) {
  struct Case {
    const char* url;
    const char* address;  // "" = error
    bool tls, verify;
    const char* scheme_after;
  };
  const Case kCases[] = {
      {"rtsp://127.0.0.1/s", "127.0.0.1:554", false, false, "rtsp"},
      {"rtsp://127.0.0.1:8554/s", "127.0.0.1:8554", false, false, "rtsp"},
      {"rtmp://localhost/s", "localhost:1935", false, false, "rtmp"},
      {"rtmps://localhost/s", "localhost:443", true, true, "rtmps"},
      {"rtsps://127.0.0.1/s", "127.0.0.1:554", true, false, "rtsps"},
      {"rtsps://localhost/s", "localhost:554", true, true, "rtsps"},
      {"rtspx://localhost/s", "localhost:554", true, false, "rtsps"},
      {"rtmpx://localhost:1/s", "localhost:1", true, false, "rtmps"},
      {"rtsps://[::1]/s", "[::1]:554", true, false, "rtsps"},
      {"http://localhost/s", "", false, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto p = PlanDial(*ParseUrl(c.url));
    if (!*c.address) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().text(), "unsupported scheme: http");
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(p->address, c.address);
    EXPECT_EQ(p->tls, c.tls);
    EXPECT_EQ(p->verify, c.verify);
    EXPECT_EQ(p->scheme_after, c.scheme_after);
  }
}

}  // namespace
}  // namespace vidaro::tcp
