#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "relay/core/registry.h"
#include "relay/modules/api/access.h"
#include "relay/modules/api/api.h"

namespace vidaro::api {
namespace {

core::Request Req(std::string remote, std::string method = "GET",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  core::Request r;
  r.remote_addr = std::move(remote);
  r.method = std::move(method);
  r.path = "/api";
  for (auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

TEST(Access, Table) {
  const AccessSettings open{"", "", 1984};
  const AccessSettings user{"admin", "s3cret", 1984};
  const std::string good = "Basic YWRtaW46czNjcmV0";  // admin:s3cret
  const std::string wrong = "Basic YWRtaW46czNjcmVY";  // admin:s3creX
  const std::string empty_pair = "Basic Og==";          // ":"
  // admin:@@@x has a zero sextet inside; "=" in its place is no Base64.
  const AccessSettings odd{"admin", "@@@x", 1984};
  const std::string odd_good = "Basic YWRtaW46QEBAeA==";
  const std::string odd_pad_inside = "Basic YWRtaW46QEB=eA==";
  struct Case {
    const char* name;
    core::Request req;
    AccessSettings settings;
    Verdict want;
  };
  const Case cases[] = {
      {"loopback_v4", Req("127.0.0.1:4000"), open, Verdict::kServe},
      {"loopback_v4_range", Req("127.8.9.10:4000"), open, Verdict::kServe},
      {"loopback_v6", Req("[::1]:4000"), open, Verdict::kServe},
      {"loopback_v4_mapped", Req("[::ffff:127.0.0.1]:4000"), open, Verdict::kServe},
      {"remote_v4_mapped", Req("[::ffff:10.1.2.3]:4000"), open, Verdict::kUnauthorized},
      {"look_alike", Req("127.0.0.1.example:4000"), open, Verdict::kUnauthorized},
      {"remote_no_user_configured", Req("10.1.2.3:4000"), open, Verdict::kUnauthorized},
      {"remote_empty_credentials_no_user",
       Req("10.1.2.3:4000", "GET", {{"Authorization", empty_pair}}), open, Verdict::kUnauthorized},
      {"remote_good", Req("10.1.2.3:4000", "GET", {{"Authorization", good}}), user,
       Verdict::kServe},
      {"remote_wrong_password", Req("10.1.2.3:4000", "GET", {{"Authorization", wrong}}), user,
       Verdict::kUnauthorized},
      {"remote_not_basic", Req("10.1.2.3:4000", "GET", {{"Authorization", "Bearer x"}}), user,
       Verdict::kUnauthorized},
      {"remote_spaces_around",
       Req("10.1.2.3:4000", "GET", {{"Authorization", "Basic  YWRtaW46czNjcmV0 "}}), user,
       Verdict::kServe},
      {"remote_zero_sextet", Req("10.1.2.3:4000", "GET", {{"Authorization", odd_good}}), odd,
       Verdict::kServe},
      {"remote_pad_inside", Req("10.1.2.3:4000", "GET", {{"Authorization", odd_pad_inside}}), odd,
       Verdict::kUnauthorized},
      {"remote_unpadded", Req("10.1.2.3:4000", "GET", {{"Authorization", "Basic YWRtaW46QEBAeA"}}),
       odd, Verdict::kUnauthorized},
      {"cross_origin_post", Req("127.0.0.1:4000", "POST", {{"Origin", "http://evil.test"}}), open,
       Verdict::kForbidden},
      {"cross_origin_upgrade",
       Req("127.0.0.1:4000", "GET", {{"Origin", "http://evil.test"}, {"Upgrade", "websocket"}}),
       open, Verdict::kForbidden},
      {"cross_origin_plain_get", Req("127.0.0.1:4000", "GET", {{"Origin", "http://evil.test"}}),
       open, Verdict::kServe},
      {"page_origin_post", Req("127.0.0.1:4000", "POST", {{"Origin", "tiltara://localhost"}}),
       open, Verdict::kServe},
      {"own_origin_post", Req("127.0.0.1:4000", "PUT", {{"Origin", "http://localhost:1984"}}),
       open, Verdict::kServe},
      {"own_origin_other_port",
       Req("127.0.0.1:4000", "PUT", {{"Origin", "http://localhost:1985"}}), open,
       Verdict::kForbidden},
      // A page the relay served to a peer with credentials sends its own origin: the Host.
      {"remote_own_origin_upgrade",
       Req("10.1.2.3:4000", "GET", {{"Authorization", good}, {"Host", "relay.lan:1984"},
                                    {"Origin", "http://relay.lan:1984"}, {"Upgrade", "websocket"}}),
       user, Verdict::kServe},
      {"remote_other_origin_delete",
       Req("10.1.2.3:4000", "DELETE", {{"Authorization", good}, {"Host", "relay.lan:1984"},
                                       {"Origin", "http://relay.lan:1985"}}),
       user, Verdict::kForbidden},
      {"foreign_host", Req("127.0.0.1:4000", "GET", {{"Host", "evil.test:1984"}}), open,
       Verdict::kForbidden},
      {"loopback_hosts_ok",
       Req("127.0.0.1:4000", "GET", {{"Host", "localhost:1984"}}), open, Verdict::kServe},
      {"v6_host_ok", Req("[::1]:4000", "GET", {{"Host", "[::1]:1984"}}), open, Verdict::kServe},
      // A Host is loopback only when it parses as a loopback address or is a loopback name.
      {"host_not_an_address", Req("127.0.0.1:4000", "GET", {{"Host", "127..."}}), open,
       Verdict::kForbidden},
      {"host_mapped_not_an_address",
       Req("127.0.0.1:4000", "GET", {{"Host", "[::ffff:127...47]:1984"}}), open,
       Verdict::kForbidden},
      {"host_mapped_loopback",
       Req("127.0.0.1:4000", "GET", {{"Host", "[::ffff:127.0.0.1]:1984"}}), open,
       Verdict::kServe},
      {"host_v4_range", Req("127.0.0.1:4000", "GET", {{"Host", "127.1.2.3:1984"}}), open,
       Verdict::kServe},
      {"peer_not_an_address", Req("127...:4000"), open, Verdict::kUnauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckAccess(c.req, c.settings), c.want);
  }
}

TEST(ResponseJSON, EscapesHtmlCharacters) {
  EXPECT_EQ(MarshalJSON(nlohmann::json{{"k", "<a&b>"}}), "{\"k\":\"\\u003ca\\u0026b\\u003e\"}\n");
  EXPECT_EQ(nlohmann::json::parse(MarshalJSON(nlohmann::json{{"k", "<a&b>"}}))["k"], "<a&b>");
  EXPECT_EQ(MarshalJSON(nlohmann::json{{"a", 1}}, 2), "{\n  \"a\": 1\n}\n");
}

boost::asio::awaitable<void> Mark(std::string* hit, std::string name) {
  *hit = std::move(name);
  co_return;
}

TEST(Registry, RoutesByExactPathThenLongestSubtree) {
  core::Registry reg;
  std::string hit;
  auto mark = [&hit](std::string name) -> core::HttpHandler {
    return [&hit, name](core::Request, core::ResponseWriter&) { return Mark(&hit, name); };
  };
  reg.HandleFunc("", mark("root"));
  reg.HandleFunc("api", mark("api"));
  reg.HandleFunc("api/streams", mark("streams"));
  reg.HandleFunc("/static/", mark("static"));
  EXPECT_THROW(reg.HandleFunc("/api", mark("twice")), std::logic_error);
  reg.Seal();
  EXPECT_THROW(reg.HandleFunc("late", mark("late")), std::logic_error);
  EXPECT_THROW(reg.HandleScheme("late", nullptr), std::logic_error);
  struct Case {
    const char* path;
    const char* want;
  };
  for (const auto& c : {Case{"/api", "api"}, Case{"/api/streams", "streams"},
                        Case{"/api/streams/x", "root"}, Case{"/static/a/b.js", "static"},
                        Case{"/index.html", "root"}, Case{"/", "root"}}) {
    SCOPED_TRACE(c.path);
    const auto* h = reg.FindRoute(c.path);
    ASSERT_NE(h, nullptr);
    struct Null : core::ResponseWriter {
      core::Headers h;
      core::Headers& Header() override { return h; }
      void WriteHeader(int) override {}
      core::IoResult Write(core::Bytes) override { return {}; }
      boost::asio::awaitable<Status> Stream(std::shared_ptr<core::Output>) override {
        co_return Error("no");
      }
      boost::asio::awaitable<Result<std::shared_ptr<core::WebSocket>>> Upgrade() override {
        co_return Error("no");
      }
    } w;
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, h->handler(core::Request{}, w), boost::asio::detached);
    ioc.run();
    EXPECT_EQ(hit, c.want);
  }
}

}  // namespace
}  // namespace vidaro::api
