#include "relay/pkg/tcp/message.h"

#include <gtest/gtest.h>

namespace vidaro::tcp {
namespace {

TEST(Header, CanonicalAndVerbatim) {
  EXPECT_EQ(CanonicalKey("CSeq"), "Cseq");
  EXPECT_EQ(CanonicalKey("www-authenticate"), "Www-Authenticate");
  Header h;
  h.SetVerbatim("CSeq", "1");
  h.Set("content-length", "3");
  h.Add("X-a", "1");
  h.Add("x-A", "2");
  EXPECT_EQ(h.Get("cseq"), "1");
  EXPECT_EQ(h.Get("Content-Length"), "3");
  Request r{"OPTIONS", *ParseUrl("rtsp://127.0.0.1/s"), "RTSP/1.0", h, std::nullopt};
  // Names as stored, first value only.
  EXPECT_EQ(r.String(),
            "OPTIONS rtsp://127.0.0.1/s RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 3\r\nX-A: 1\r\n\r\n");
  h.Set("CSEQ", "2");  // replaces whatever spelling was stored
  EXPECT_EQ(h.Fields().size(), 3u);
  EXPECT_EQ(h.Get("CSeq"), "2");
}

TEST(Message, LogStringHidesSecrets) {
  Request r;
  r.Method = "DESCRIBE";
  // Addresses in the options, the headers and the body are masked as well.
  r.URL = *ParseUrl("rtsp://admin:secret@127.0.0.1/s#transport=ws://u:secret@127.0.0.1/ws");
  r.Proto = "RTSP/1.0";
  r.header.Set("Authorization", "Basic YWRtaW46c2VjcmV0");
  r.header.Set("Content-Base", "rtsp://admin:secret@127.0.0.1/s/");
  r.Body = "a=control:rtsp://admin:secret@127.0.0.1/s/trackID=1\r\n";
  const std::string log = r.LogString();
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("YWRtaW46c2VjcmV0"), std::string::npos);
  EXPECT_NE(log.find("Authorization: ***"), std::string::npos);
}

TEST(Message, ReadResponse) {
  struct Case {
    const char* name;
    std::string in;
    std::string error;  // "" = a response; "more" = incomplete
    std::string body = "";
  };
  const std::string big_header = "RTSP/1.0 200 OK\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  const Case kCases[] = {
      {"ok", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 3\r\n\r\nabc", "", "abc"},
      {"bare_lf", "RTSP/1.0 200 OK\nContent-Length: 2\n\nab", "", "ab"},
      {"length_not_number", "RTSP/1.0 200 OK\r\nContent-Length: x\r\n\r\n", ""},
      {"empty_line", "\r\n", "empty response on RTSP request"},
      {"two_parts", "RTSP/1.0 200\r\n\r\n", "malformed response: RTSP/1.0 200"},
      {"code", "RTSP/1.0 abc OK\r\n\r\n", "strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"bad_header", "RTSP/1.0 200 OK\r\nnocolon\r\n\r\n", "malformed MIME header line: nocolon"},
      {"short_body", "RTSP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nab", "more"},
      {"no_end", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", "more"},
      {"negative_length", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n",
       "wrong Content-Length: -1"},
      {"body_over_1MiB", "RTSP/1.0 200 OK\r\nContent-Length: 1048577\r\n\r\n",
       "RTSP body too large: 1048577"},
      {"header_over_64KiB", big_header, "RTSP header block too large"},
      {"line_over_64KiB", "RTSP/1.0 200 " + std::string(70 * 1024, 'a'),
       "RTSP header block too large"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = ParseResponse(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r && *r) << (r ? "incomplete" : r.error().text());
      EXPECT_EQ((*r)->consumed, c.in.size());
      EXPECT_EQ((*r)->message.StatusCode, 200);
      EXPECT_EQ((*r)->message.Status, "200 OK");
      EXPECT_EQ((*r)->message.Body.value_or("none"), c.body);
    } else if (c.error == "more") {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(Message, ReadRequestAndRoundTrip) {
  auto r = ParseRequest("ANNOUNCE rtsp://127.0.0.1:8554/cam RTSP/1.0\r\ncseq: 2\r\n"
                        "Content-Type: application/sdp\r\nContent-Length: 4\r\n\r\nv=0\nNEXT");
  ASSERT_TRUE(r && *r);
  const Request& req = (*r)->message;
  EXPECT_EQ(req.Method, "ANNOUNCE");
  EXPECT_EQ(req.URL.path, "/cam");
  EXPECT_EQ(req.header.Get("CSeq"), "2");
  EXPECT_EQ(req.header.Fields().front().name, "Cseq");  // stored canonical
  EXPECT_EQ(*req.Body, "v=0\n");
  auto again = ParseRequest(req.String());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->message.String(), req.String());

  for (const char* bad : {"\r\n", "OPTIONS *\r\n\r\n", "OPTIONS rtsp://h:x/ RTSP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRequest(bad));
  }
  EXPECT_EQ(ParseRequest("PLAY x\r\n").error().text(), "wrong request: PLAY x");
}

}  // namespace
}  // namespace vidaro::tcp
