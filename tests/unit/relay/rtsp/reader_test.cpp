#include "relay/pkg/rtsp/reader.h"

#include <gtest/gtest.h>

namespace vidaro::rtsp {
namespace {

std::string FrameBytes(uint8_t channel, size_t n, char fill = 'x') {
  std::string s = {'$', static_cast<char>(channel), static_cast<char>(n >> 8),
                   static_cast<char>(n & 0xFF)};
  return s + std::string(n, fill);
}

// A compact trace of what the reader handed out: "res:200 req:OPTIONS f5:16 wrong err:...".
std::string Trace(InterleavedReader& r, const std::string& in, size_t chunk) {
  std::string out;
  for (size_t i = 0; i <= in.size(); i += chunk) {
    std::string part = in.substr(i, chunk);
    r.Push(core::AsBytes(part));
    for (;;) {
      auto item = r.Next();
      if (!item) return out + (out.empty() ? "" : " ") + "err:" + item.error().text();
      if (!*item) break;
      if (!out.empty()) out += ' ';
      std::visit(
          [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, tcp::Request>) out += "req:" + v.Method;
            if constexpr (std::is_same_v<T, tcp::Response>) out += "res:" + std::to_string(v.StatusCode);
            if constexpr (std::is_same_v<T, Frame>) {
              out += "f" + std::to_string(v.channel) + ":" + std::to_string(v.payload.size());
            }
            if constexpr (std::is_same_v<T, WrongInput>) out += "wrong";
            if constexpr (std::is_same_v<T, BadRequest>) {
              out += "bad:" + v.request.Method + "/" + v.request.header.Get("CSeq");
            }
          },
          **item);
    }
  }
  return out;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(InterleavedReader, Streams) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string big = "RTSP/1.0 200 OK\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  const Case kCases[] = {
      {"mixed",
       "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 2\r\n\r\nabOPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n" +
           FrameBytes(0, 1400) + FrameBytes(1, 8) + "GET_PARAMETER rtsp://h/ RTSP/1.0\r\n\r\n",
       "res:200 req:OPTIONS f0:1400 f1:8 req:GET_PARAMETER"},
      {"direct_frame_any_length", FrameBytes(2, 60000), "f2:60000"},
      {"stray_bytes_then_frame", "abc" + FrameBytes(5, 16), "wrong f5:16"},
      {"high_channels_never_fail", "junk" + Repeat("$\x20", 30) + FrameBytes(3, 4), "wrong f3:4"},
      {"oversized_after_ten_rejections", "junk" + Repeat("$\x30", 10) + std::string("$\x01\x10\x00", 4),
       "wrong err:RTSP wrong input"},
      {"oversized_after_nine_rejections", "junk" + Repeat("$\x30", 9) + std::string("$\x01\x10\x00", 4) +
           FrameBytes(1, 2), "wrong f1:2"},
      {"message_after_resync", "xxxx" + FrameBytes(4, 3) + "RTSP/1.0 404 NF\r\n\r\n",
       "wrong f4:3 res:404"},
      {"header_over_64KiB", big, "err:RTSP header block too large"},
      {"malformed_response", "RTSP/1.0 200\r\n\r\n", "err:malformed response: RTSP/1.0 200"},
      {"bad_escapes_are_requests_of_their_own",
       "DESCRIBE rtsp://h/bad%zz RTSP/1.0\r\nCSeq: 3\r\n\r\n"
       "ANNOUNCE rtsp://h/x%4 RTSP/1.0\r\nCSeq: 4\r\nContent-Length: 3\r\n\r\n$\x01z" +
           FrameBytes(0, 2) + "SETUP rtsp://h/bad% RTSP/1.0\r\nCSeq: 5\r\n\r\n" +
           "OPTIONS * RTSP/1.0\r\nCSeq: 6\r\n\r\n",
       "bad:DESCRIBE/3 bad:ANNOUNCE/4 f0:2 bad:SETUP/5 req:OPTIONS"},
      {"wrong_request_line_still_ends", "DESCRIBE rtsp://h/%zz\r\n\r\n",
       "err:wrong request: DESCRIBE rtsp://h/%zz"},
      {"blank_lines_between", "\r\nRTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n\r\n\n" + FrameBytes(0, 2) +
           "\r\nOPTIONS * RTSP/1.0\r\n\r\n",
       "res:200 f0:2 req:OPTIONS"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(chunk);
      InterleavedReader r;
      EXPECT_EQ(Trace(r, c.in, chunk), c.want);
    }
  }
}

TEST(InterleavedReader, ChannelLimit) {
  InterleavedReader r;
  r.SetChannelLimit(0, 100);
  EXPECT_EQ(Trace(r, FrameBytes(0, 100) + FrameBytes(0, 101), 1 << 20),
            "f0:100 err:RTSP frame too long: channel 0, 101 bytes");
  // Resynchronised candidates obey the limit too.
  InterleavedReader s;
  s.SetChannelLimit(1, 10);
  EXPECT_EQ(Trace(s, "zzzz" + FrameBytes(1, 11), 1 << 20),
            "wrong err:RTSP frame too long: channel 1, 11 bytes");
}

TEST(InterleavedReader, HoldsAboutOneItem) {
  InterleavedReader r;
  std::string frame = FrameBytes(0, 1000);
  for (int i = 0; i < 1000; i++) {
    r.Push(core::AsBytes(frame));
    auto item = r.Next();
    ASSERT_TRUE(item && *item);
  }
  EXPECT_EQ(r.Buffered(), 0u);
}

}  // namespace
}  // namespace vidaro::rtsp
