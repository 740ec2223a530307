#include "relay/pkg/tcp/auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vidaro::tcp {
namespace {

Response Challenge(const std::string& value) {
  Response r;
  r.StatusCode = 401;
  r.header.Set("WWW-Authenticate", value);
  return r;
}

Request Describe() {
  Request r;
  r.Method = "DESCRIBE";
  r.URL = *ParseUrl("rtsp://127.0.0.1:8554/s");
  r.Proto = "RTSP/1.0";
  return r;
}

TEST(Auth, Helpers) {
  EXPECT_EQ(HexMD5({"a", "b"}), "d8160c9b3dc20d4e931aeb4f45262155");
  EXPECT_EQ(HexMD5({"a"}), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(B64({"a", "b"}), "YTpi");
  EXPECT_EQ(B64({"a"}), "YQ==");
  EXPECT_EQ(Between("x realm=\"r\" y", "realm=\"", "\""), "r");
  EXPECT_EQ(Between("realm=\"open", "realm=\"", "\""), "");  // no end marker
  EXPECT_EQ(Between("nothing", "realm=\"", "\""), "");
  EXPECT_TRUE(IsIP("127.0.0.1"));
  EXPECT_TRUE(IsIP("::1"));
  EXPECT_FALSE(IsIP("localhost"));
  EXPECT_FALSE(IsIP("[::1]"));
}

// RFC 7235/7616: names whole and without case, values quoted or tokens, quoted-pairs undone,
// control characters refused.
TEST(Auth, DigestChallenge) {
  struct Case {
    const char* name;
    std::string challenge;
    std::optional<DigestChallenge> want;
  };
  const Case cases[] = {
      {"plain", R"(Digest realm="cam", nonce="n1", qop="auth,auth-int")",
       DigestChallenge{"cam", "n1", "auth,auth-int"}},
      {"names_without_case", R"(digest Realm="cam", NONCE="n1", Qop="auth")",
       DigestChallenge{"cam", "n1", "auth"}},
      {"whole_names_only", R"(Digest xrealm="evil", realm="cam", nonce="n1")",
       DigestChallenge{"cam", "n1", ""}},
      {"name_inside_a_value", R"(Digest opaque="realm=\"evil\"", realm="cam", nonce="n1")",
       DigestChallenge{"cam", "n1", ""}},
      {"quoted_pairs", R"(Digest realm="a \"b\" \\ c", nonce="n\1")",
       DigestChallenge{R"(a "b" \ c)", "n1", ""}},
      {"token_values", "Digest realm=cam, nonce=n1, qop=auth",
       DigestChallenge{"cam", "n1", "auth"}},
      {"spaces_and_empty_elements", "Digest  realm = \"cam\" ,, nonce=\"n1\" ,",
       DigestChallenge{"cam", "n1", ""}},
      {"after_another_challenge", R"(Basic realm="b", Digest realm="d", nonce="n1")",
       DigestChallenge{"d", "n1", ""}},
      {"before_another_challenge", R"(Digest realm="d", nonce="n1", Basic realm="b")",
       DigestChallenge{"d", "n1", ""}},
      {"bare", "Digest", DigestChallenge{}},
      {"cr_in_realm", "Digest realm=\"ca\rm\", nonce=\"n1\"", std::nullopt},
      {"lf_in_nonce", "Digest realm=\"cam\", nonce=\"n\n1\"", std::nullopt},
      {"cr_outside_quotes", "Digest realm=\"cam\",\r\nX: y, nonce=\"n1\"", std::nullopt},
      {"no_closing_quote", R"(Digest realm="cam, nonce="n1)", std::nullopt},
      {"no_comma", R"(Digest realm="cam" nonce="n1")", std::nullopt},
      {"not_digest", R"(Basic realm="cam")", std::nullopt},
      {"scheme_prefix_only", R"(Digestive realm="cam")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ParseDigestChallenge(c.challenge);
    ASSERT_EQ(d.has_value(), c.want.has_value());
    if (!d) continue;
    EXPECT_EQ(d->realm, c.want->realm);
    EXPECT_EQ(d->nonce, c.want->nonce);
    EXPECT_EQ(d->qop, c.want->qop);
  }
  auto token68 = ParseChallenges("Negotiate abc+/==, Basic realm=\"x\"");
  ASSERT_TRUE(token68);
  ASSERT_EQ(token68->size(), 2u);
  EXPECT_EQ((*token68)[0].token68, "abc+/==");
  EXPECT_EQ((*token68)[1].Param("REALM"), "x");
}

TEST(Auth, ReadAndWrite) {
  struct Case {
    const char* name;
    const char* challenge;
    bool understood;
    Auth::Method method;
    const char* authorization;  // "" = none
  };
  const Case kCases[] = {
      {"bare_basic", "Basic", false, Auth::kUnknown, ""},
      {"basic", "Basic realm=\"cam\"", true, Auth::kBasic, "Basic YWRtaW46c2VjcmV0"},
      {"digest", "Digest realm=\"cam\", nonce=\"n1\"", true, Auth::kDigest,
       "Digest username=\"admin\", realm=\"cam\", nonce=\"n1\", uri=\"rtsp://127.0.0.1:8554/s\", "
       "response=\"8acceb14be09193987447631084acaf5\""},
      {"other", "Bearer x=1", false, Auth::kUnknown, ""},
      // Digest where offered; a realm with a CR never reaches the request.
      {"digest_after_basic", "Basic realm=\"cam\", Digest realm=\"cam\", nonce=\"n1\"", true,
       Auth::kDigest,
       "Digest username=\"admin\", realm=\"cam\", nonce=\"n1\", uri=\"rtsp://127.0.0.1:8554/s\", "
       "response=\"8acceb14be09193987447631084acaf5\""},
      {"cr_in_realm", "Digest realm=\"cam\rX-Injected: 1\", nonce=\"n1\"", false, Auth::kUnknown,
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Auth a = Auth::New("admin", "secret");
    EXPECT_EQ(a.Read(Challenge(c.challenge)), c.understood);
    EXPECT_EQ(a.method(), c.method);
    Request r = Describe();
    a.Write(r);
    EXPECT_EQ(r.header.Get("Authorization"), c.authorization);
  }
}

TEST(Auth, CameraQuirkRewritesHost) {
  Auth a = Auth::FromUrl(*ParseUrl("rtsp://cam.local/s"));
  EXPECT_EQ(a.method(), Auth::kNone);
  EXPECT_FALSE(a.ReadNone(Challenge("Digest realm=\"x\"")));
  EXPECT_TRUE(a.ReadNone(Challenge("Digest realm=\"TP-LINK Streaming Media\", nonce=\"1\"")));
  EXPECT_EQ(a.method(), Auth::kToHost);
  Request r = Describe();
  r.URL = *ParseUrl("rtsp://cam.local:554/s");
  a.Write(r);
  EXPECT_EQ(r.URL.String(), "rtsp://127.0.0.1/s");
  EXPECT_FALSE(r.header.Has("Authorization"));
}

TEST(Auth, Validate) {
  Request with = Describe();
  with.header.Set("Authorization", "Basic YWRtaW46c2VjcmV0");
  Request wrong = Describe();
  wrong.header.Set("Authorization", "Basic YWRtaW46c2VjcmV1");
  Request none = Describe();

  EXPECT_TRUE(Validate(nullptr, none).valid);
  Auth a = Auth::New("admin", "secret");
  auto v = Validate(&a, none);
  EXPECT_FALSE(v.valid);
  EXPECT_TRUE(v.empty);
  EXPECT_TRUE(Validate(&a, with).valid);
  v = Validate(&a, wrong);
  EXPECT_FALSE(v.valid);
  EXPECT_FALSE(v.empty);
  // No credentials configured: nothing a peer sends is accepted.
  Auth empty = Auth::New("", "");
  Request blank = Describe();
  blank.header.Set("Authorization", "Basic Og==");
  EXPECT_FALSE(Validate(&empty, blank).valid);
}

}  // namespace
}  // namespace vidaro::tcp
