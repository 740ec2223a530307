#include "relay/pkg/tcp/do.h"

#include <gtest/gtest.h>

#include <deque>

#include "relay/pkg/tcp/dial.h"

namespace vidaro::tcp {
namespace {

// Answers from a script and keeps what it was asked.
class FakeTransport : public HttpTransport {
 public:
  std::deque<Result<HttpResponse>> answers;
  std::vector<HttpRequest> sent;
  Result<HttpResponse> RoundTrip(const HttpRequest& req) override {
    sent.push_back(req);
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
};

HttpResponse Answer(int code, const std::string& challenge = "") {
  HttpResponse r;
  r.status_code = code;
  r.status = std::to_string(code);
  if (!challenge.empty()) r.header.Set("WWW-Authenticate", challenge);
  return r;
}

HttpRequest Get(const char* url) {
  HttpRequest r;
  r.url = *ParseUrl(url);
  return r;
}

std::string FixedCnonce() { return "CN"; }

TEST(Do, DigestAnswers) {
  struct Case {
    const char* name;
    const char* url;
    const char* challenge;
    const char* first_auth;  // Authorization of the first request
    const char* retry_auth;  // of the second; "" = no retry
    const char* error;       // "" = the second response is the result
  };
  const Case kCases[] = {
      {"isapi_no_qop", "http://admin:secret@127.0.0.1/ISAPI/x?y=1", "Digest realm=\"cam\", nonce=\"n1\"",
       "",
       "Digest username=\"admin\", realm=\"cam\", nonce=\"n1\", uri=\"/ISAPI/x?y=1\", "
       "response=\"c661d889c6ed4b3c5d7d67e4dfdc8ae8\"",
       ""},
      {"isapi_qop", "http://admin:secret@127.0.0.1/ISAPI/x?y=1",
       "Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\"", "",
       "Digest username=\"admin\", realm=\"cam\", nonce=\"n1\", uri=\"/ISAPI/x?y=1\", qop=auth, "
       "nc=00000001, cnonce=\"CN\", response=\"00956e168a100c76cd24d43abfbc7b45\"",
       ""},
      {"basic_first", "http://admin:secret@127.0.0.1/a", "Digest realm=\"cam\", nonce=\"n1\"",
       "Basic YWRtaW46c2VjcmV0", "Digest username=\"admin\"", ""},
      {"qop_list", "http://admin:secret@127.0.0.1/a",
       "Digest realm=\"cam\", nonce=\"n1\", qop=\"auth,auth-int\"", "Basic YWRtaW46c2VjcmV0", "",
       "unsupported qop: Digest realm=\"cam\", nonce=\"n1\", qop=\"auth,auth-int\""},
      {"not_digest", "http://admin:secret@127.0.0.1/a", "Basic realm=\"cam\"",
       "Basic YWRtaW46c2VjcmV0", "", "unsupported auth: Basic realm=\"cam\""},
      // A line break in the realm is refused; the error text stays one line.
      {"cr_in_realm", "http://admin:secret@127.0.0.1/a",
       "Digest realm=\"cam\r\nX-Injected: 1\", nonce=\"n1\"", "Basic YWRtaW46c2VjcmV0", "",
       "unsupported auth: Digest realm=\"cam??X-Injected: 1\", nonce=\"n1\""},
      {"names_without_case", "http://admin:secret@127.0.0.1/ISAPI/x?y=1",
       "digest xrealm=\"evil\", Realm=\"cam\", NONCE=\"n1\"", "",
       "Digest username=\"admin\", realm=\"cam\", nonce=\"n1\", uri=\"/ISAPI/x?y=1\", "
       "response=\"c661d889c6ed4b3c5d7d67e4dfdc8ae8\"",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeTransport t;
    t.answers.push_back(Answer(401, c.challenge));
    t.answers.push_back(Answer(200));
    auto r = Do(t, Get(c.url), FixedCnonce);
    EXPECT_EQ(t.sent[0].header.Get("Authorization"), c.first_auth);
    EXPECT_FALSE(t.sent[0].url.has_user);  // credentials never in the address
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(t.sent.size(), 1u);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, 200);
    ASSERT_EQ(t.sent.size(), 2u);
    EXPECT_TRUE(t.sent[1].header.Get("Authorization").starts_with(c.retry_auth));
  }
}

TEST(Do, WithoutUserA401IsAResponse) {
  FakeTransport t;
  t.answers.push_back(Answer(401, "Digest realm=\"x\", nonce=\"y\""));
  auto r = Do(t, Get("http://127.0.0.1/a"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 401);
  EXPECT_EQ(t.sent.size(), 1u);
  EXPECT_FALSE(t.sent[0].header.Has("Authorization"));
}

TEST(Do, TransportErrorIsReturned) {
  FakeTransport t;
  t.answers.push_back(Error("connection refused"));
  auto r = Do(t, Get("http://u:p@127.0.0.1/a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection refused");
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
