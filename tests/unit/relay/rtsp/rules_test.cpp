#include "relay/pkg/rtsp/rules.h"

#include <gtest/gtest.h>

namespace vidaro::rtsp {
namespace {

TEST(Rules, UrlParse) {
  struct Case {
    const char* in;
    const char* want;  // String() or the error text
  };
  const Case kCases[] = {
      {"rtsp://rtsp://127.0.0.1/s", "rtsp://127.0.0.1/s"},
      {"rtsp://127.0.0.1:554abc/s", "rtsp://127.0.0.1:554abc:/s"},  // the port text is mended
      {"rtsp://127.0.0.1:5x", "invalid port \":5x\" after host"},      // no path: no repair
      {"rtsp://[::1]x/s", "invalid port \"x:\" after host"},           // repaired only once
      {"rtsp://admin:pa@127.0.0.1/s", "rtsp://admin:pa@127.0.0.1/s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto u = UrlParse(c.in);
    EXPECT_EQ(u ? u->String() : u.error().text(), c.want);
  }
}

TEST(Rules, Session) {
  struct Case {
    const char* header;
    const char* session;
    int keepalive;
  };
  const Case kCases[] = {{"12345678;timeout=60", "12345678", 60},
                         {"12345678", "12345678", 0},
                         {"abc;timeout=x", "abc", 0},
                         {"abc; timeout=5", "abc", 5},
                         {";timeout=60", ";timeout=60", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.header);
    auto s = ParseSession(c.header);
    EXPECT_EQ(s.session, c.session);
    EXPECT_EQ(s.keepalive, c.keepalive);
  }
}

TEST(Rules, TransportChannel) {
  EXPECT_EQ(SetupTransport(1), "RTP/AVP/TCP;unicast;interleaved=2-3");
  EXPECT_EQ(*ParseTransportChannel("RTP/AVP/TCP;unicast;interleaved=4-5"), 4);
  EXPECT_EQ(*ParseTransportChannel("RTP/AVP;unicast;interleaved=6"), 6);
  auto udp = ParseTransportChannel("RTP/AVP;unicast;client_port=5000-5001");
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().text(), "wrong transport: RTP/AVP;unicast;client_port=5000-5001");
  EXPECT_FALSE(ParseTransportChannel("RTP/AVP/TCP;unicast;interleaved=x-1"));
  EXPECT_FALSE(ParseTransportChannel("RTP/AVP/TCP;unicast;interleaved=300-301"));
}

TEST(Rules, TrackAddress) {
  auto base_slash = *tcp::ParseUrl("rtsp://127.0.0.1/live/");
  auto base = *tcp::ParseUrl("rtsp://127.0.0.1/live");
  EXPECT_EQ(TrackAddress(base_slash, "trackID=1")->String(), "rtsp://127.0.0.1/live/trackID=1");
  EXPECT_EQ(TrackAddress(base, "trackID=1")->String(), "rtsp://127.0.0.1/live/trackID=1");
  EXPECT_EQ(TrackAddress(base, "/abs")->String(), "rtsp://127.0.0.1/live/abs");
  EXPECT_EQ(TrackAddress(base, "rtsp://127.0.0.1:8554/other/t0")->String(),
            "rtsp://127.0.0.1:8554/other/t0");
}

TEST(Rules, ReqTrackID) {
  struct Case {
    const char* url;
    int want;
  };
  const Case kCases[] = {{"rtsp://127.0.0.1/s/trackID=1", 1},
                         {"rtsp://127.0.0.1/s?trackID=2", 2},
                         {"rtsp://127.0.0.1/s", -1},
                         {"rtsp://127.0.0.1/s/trackID=x", -1},
                         {"rtsp://127.0.0.1/s?=3", -1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ReqTrackID(*tcp::ParseUrl(c.url)), c.want);
  }
}

TEST(Rules, FilterMedias) {
  auto video = std::make_shared<core::Media>(core::Media{"video", "recvonly", {}, "t0"});
  auto audio = std::make_shared<core::Media>(core::Media{"audio", "recvonly", {}, "t1"});
  const core::Medias all = {video, audio};
  EXPECT_EQ(FilterMedias(all, "").size(), 2u);
  EXPECT_EQ(FilterMedias(all, "audio"), core::Medias{audio});
  EXPECT_EQ(FilterMedias(all, "video,audio").size(), 2u);
}

}  // namespace
}  // namespace vidaro::rtsp
