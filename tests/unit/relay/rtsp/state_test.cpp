#include "relay/pkg/rtsp/state.h"

#include <gtest/gtest.h>

#include "relay/pkg/rtsp/messages.h"

namespace vidaro::rtsp {
namespace {

using std::chrono::seconds;

TEST(State, Strings) {
  EXPECT_EQ(StateString(State::kNone), "NONE");
  EXPECT_EQ(StateString(State::kConn), "CONN");
  EXPECT_EQ(StateString(State::kSetup), "SETUP");
  EXPECT_EQ(StateString(State::kPlay), "PLAY");
  EXPECT_EQ(StateString(uint8_t{7}), "7");
}

TEST(State, Timeouts) {
  struct Case {
    const char* name;
    uint8_t mode;
    int timeout, keepalive;
    bool receivers;
    int read, period;
  };
  const Case kCases[] = {
      {"client_60s_session", 1, 0, 60, true, 5, 55},
      {"client_5s_session", 1, 0, 5, true, 5, 25},
      {"client_no_session_timeout", 1, 0, 0, true, 5, 25},
      {"client_backchannel_only", 1, 0, 60, false, 60, 55},
      {"client_timeout_option", 1, 12, 0, true, 12, 25},
      {"server_player", 2, 30, 0, false, 60, 0},
      {"server_publisher", 3, 0, 0, true, 15, 0},
      {"server_publisher_option", 3, 40, 0, true, 40, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto t = TimeoutsFor(c.mode, c.timeout, c.keepalive, c.receivers);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->read, seconds(c.read));
    EXPECT_EQ(t->keepalive, seconds(c.period));
  }
  EXPECT_EQ(TimeoutsFor(4, 0, 0, false).error().text(), "wrong RTSP conn mode: 4");
  EXPECT_EQ(TimeoutsFor(0, 0, 0, false).error().text(), "wrong RTSP conn mode: 0");
}

TEST(State, Rtcp) {
  // A receiver report without blocks, then an SDES with one padded chunk.
  const std::vector<uint8_t> rr = {0x80, 201, 0, 1, 1, 2, 3, 4};
  const std::vector<uint8_t> compound = {0x80, 201, 0, 1, 1, 2, 3, 4,
                                         0xA1, 202, 0, 2, 1, 2, 3, 4, 0, 0, 0, 4};
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    int packets;  // -1: skipped
  };
  const Case kCases[] = {
      {"rr", rr, 1},
      {"compound", compound, 2},
      {"three_bytes", {0x80, 201, 0}, -1},
      {"version_1", {0x40, 201, 0, 1, 1, 2, 3, 4}, -1},
      {"length_past_end", {0x80, 201, 0, 9, 1, 2, 3, 4}, -1},
      {"bad_padding", {0xA0, 201, 0, 1, 1, 2, 3, 0}, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = ReadRTCP(3, c.frame);
    if (c.packets < 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Channel, 3);
    EXPECT_EQ(r->Header.type, 201);
    EXPECT_EQ(static_cast<int>(r->Packets.size()), c.packets);
  }
}

TEST(Messages, CompleteRequest) {
  MessageState st;
  tcp::Auth auth = tcp::Auth::New("admin", "secret");
  tcp::Response challenge;
  challenge.header.Set("WWW-Authenticate", "Basic realm=\"x\"");
  ASSERT_TRUE(auth.Read(challenge));

  tcp::Request r;
  r.Method = "OPTIONS";
  r.URL = *tcp::ParseUrl("rtsp://127.0.0.1/s");
  CompleteRequest(r, st, nullptr);
  EXPECT_EQ(r.String(), "OPTIONS rtsp://127.0.0.1/s RTSP/1.0\r\nCSeq: 1\r\n\r\n");

  tcp::Request a;
  a.Method = "ANNOUNCE";
  a.URL = r.URL;
  a.Body = "v=0\r\n";
  st.session = "12345678";
  CompleteRequest(a, st, &auth);
  EXPECT_EQ(st.sequence, 2);
  EXPECT_EQ(a.String(),
            "ANNOUNCE rtsp://127.0.0.1/s RTSP/1.0\r\nCSeq: 2\r\n"
            "Authorization: Basic YWRtaW46c2VjcmV0\r\nSession: 12345678\r\n"
            "Content-Length: 5\r\n\r\nv=0\r\n");

  // The host quirk holds for the connection's own address, so later requests keep it.
  tcp::Auth quirk;
  tcp::Response tp;
  tp.header.Set("WWW-Authenticate", "Digest realm=\"TP-LINK Streaming Media\"");
  ASSERT_TRUE(quirk.ReadNone(tp));
  tcp::Url conn_url = *tcp::ParseUrl("rtsp://cam.local:554/s");
  tcp::Request d;
  d.Method = "DESCRIBE";
  d.URL = conn_url;
  CompleteRequest(d, st, &quirk, &conn_url);
  EXPECT_EQ(d.URL.host, "127.0.0.1");
  EXPECT_EQ(conn_url.host, "127.0.0.1");
  EXPECT_FALSE(d.header.Has("Authorization"));
}

TEST(Messages, CompleteResponse) {
  auto req = tcp::ParseRequest("SETUP rtsp://127.0.0.1/s/trackID=0 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  ASSERT_TRUE(req && *req);
  MessageState st{0, "87654321"};
  tcp::Response res;
  res.request = &(*req)->message;
  CompleteResponse(res, st);
  EXPECT_EQ(res.String(), "RTSP/1.0 200 OK\r\nCseq: 3\r\nSession: 87654321;timeout=60\r\n\r\n");

  auto opt = tcp::ParseRequest("OPTIONS * RTSP/1.0\r\n\r\n");
  tcp::Response o;
  o.request = &(*opt)->message;
  o.Status = "404 Not Found";
  CompleteResponse(o, st);
  EXPECT_EQ(o.String(), "RTSP/1.0 404 Not Found\r\nSession: 87654321\r\n\r\n");
}

}  // namespace
}  // namespace vidaro::rtsp
