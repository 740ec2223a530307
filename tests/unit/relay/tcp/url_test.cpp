#include "relay/pkg/tcp/url.h"

#include <gtest/gtest.h>

namespace vidaro::tcp {
namespace {

TEST(Url, Parts) {
  auto u = ParseUrl("RTSP://admin:p%40ss@127.0.0.1:8554/live/ch1?subtype=0#x");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->scheme, "rtsp");
  EXPECT_EQ(u->user, "admin");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->host, "127.0.0.1:8554");
  EXPECT_EQ(u->Hostname(), "127.0.0.1");
  EXPECT_EQ(u->Port(), "8554");
  EXPECT_EQ(u->path, "/live/ch1");
  EXPECT_EQ(u->raw_query, "subtype=0");
  EXPECT_EQ(u->RequestURI(), "/live/ch1?subtype=0");
  EXPECT_EQ(u->String(), "rtsp://admin:p%40ss@127.0.0.1:8554/live/ch1?subtype=0#x");
  EXPECT_EQ(u->Redacted(), "rtsp://admin:***@127.0.0.1:8554/live/ch1?subtype=0#x");
  u->ClearUser();
  EXPECT_EQ(u->String(), "rtsp://127.0.0.1:8554/live/ch1?subtype=0#x");
}

TEST(Url, Texts) {
  struct Case {
    const char* in;
    const char* want;  // String(), or the error text
    bool ok;
  };
  const Case kCases[] = {
      {"rtsp://[::1]:554/a", "rtsp://[::1]:554/a", true},
      {"rtsp://cam/a b", "rtsp://cam/a b", true},  // the path text is kept as given
      {"*", "*", true},
      {"rtsp://cam:554abc/x", "invalid port \":554abc\" after host", false},
      {"rtsp://[::1]x/a", "invalid port \"x\" after host", false},
      {"rtsp://cam/\x01", "net/url: invalid control character in URL", false},
      {"rtsp://cam/%zz", "invalid URL escape \"%zz\"", false},
      {":foo", "missing protocol scheme", false},
      {"a:b/c", "a:b/c", true},  // opaque
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_EQ(u.ok(), c.ok);
    EXPECT_EQ(c.ok ? u->String() : u.error().text(), c.want);
  }
}

}  // namespace
}  // namespace vidaro::tcp
