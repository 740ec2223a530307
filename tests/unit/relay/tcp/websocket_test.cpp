/*
 * Checks the client side of WebSocket: the handshake values, the frames a client writes and the
 * reader that unwraps what a server sends. ServerFrame and Joined build byte streams as a server
 * would put them on the wire, and the read tests pass these to a FrameReader. Its Read takes the
 * input view by reference and moves it past what it used, so a test calls it again with the same
 * view while the reader keeps its place in the frame.
 */
#include "relay/pkg/tcp/websocket/websocket.h"

#include <gtest/gtest.h>

namespace vidaro::tcp::websocket {
namespace {

// 0x80 marks a final fragment, and the top bit of the length byte stays clear, so the frame is
// unmasked. The length takes the shortest form: 200 becomes 126, 0, 200, and 70000 becomes 127 and
// eight bytes ending in 1, 0x11, 0x70.
std::vector<uint8_t> ServerFrame(uint8_t opcode, size_t n, uint8_t fill) {
  std::vector<uint8_t> f{static_cast<uint8_t>(0x80 | opcode)};
  if (n < 126) {
    f.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xFFFF) {
    f.push_back(126);
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n));
  } else {
    f.push_back(127);
    // Widening first keeps the shift by 56 defined even where size_t has 32 bits.
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(uint64_t{n} >> s));
  }
  f.insert(f.end(), n, fill);
  return f;
}

std::vector<uint8_t> Joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(WebSocket, AcceptValue) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(AcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto ka = GetKeyAccept();
  EXPECT_EQ(ka.key.size(), 24u);
  EXPECT_EQ(ka.accept, AcceptFor(ka.key));
}

TEST(WebSocket, EncodeHeaderSizes) {
  const std::array<uint8_t, 4> mask{1, 2, 3, 4};
  struct Case {
    size_t n;
    size_t header;
    uint8_t second;
  };
  // The sizes sit on both sides of each change of length form. A header is 2 bytes and 4 of mask,
  // plus 2 or 8 of extended length; the second byte is the mask bit with the short length, so 125
  // gives 0xFD.
  for (const Case c : {Case{0, 6, 0x80}, Case{125, 6, 0xFD}, Case{126, 8, 0xFE},
                       Case{65535, 8, 0xFE}, Case{65536, 14, 0xFF}}) {
    SCOPED_TRACE(c.n);
    std::vector<uint8_t> payload(c.n, 0xAA);
    auto f = EncodeFrame(payload, mask);
    ASSERT_EQ(f.size(), c.header + c.n);
    EXPECT_EQ(f[0], 0x82);
    EXPECT_EQ(f[1], c.second);
    for (size_t i = 0; i < c.n; i++) {
      ASSERT_EQ(f[c.header + i] ^ mask[i % 4], 0xAA);
    }
  }
}

TEST(WebSocket, ReadSplitsAndJoins) {
  auto stream = Joined(ServerFrame(2, 200, 'a'), ServerFrame(2, 70000, 'b'));
  FrameReader r;
  std::vector<uint8_t> out(100);
  std::string got;
  auto read_all = [&](core::Bytes in) {
    while (!in.empty()) {
      // A call that meets only header bytes succeeds with 0, which adds nothing to `got`.
      auto n = r.Read(in, out);
      ASSERT_TRUE(n);
      got.append(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  };
  // Fed one byte at a time first, so headers arrive split, then in one large piece.
  for (size_t i = 0; i < 150; i++) read_all(core::Bytes(stream.data() + i, 1));
  // The 150 single bytes were a 4-byte header and 146 of payload, so this piece starts with the
  // last 54 'a' bytes and runs on into the next header.
  read_all(core::Bytes(stream.data() + 150, stream.size() - 150));
  EXPECT_EQ(got, std::string(200, 'a') + std::string(70000, 'b'));
  EXPECT_EQ(r.remain(), 0u);
}

TEST(WebSocket, ReadTwoReadsOfAFrame) {
  auto stream = Joined(ServerFrame(2, 200, 'a'), ServerFrame(2, 1, 'z'));
  FrameReader r;
  std::vector<uint8_t> out(100);
  core::Bytes in(stream);
  EXPECT_EQ(*r.Read(in, out), 100u);
  EXPECT_EQ(*r.Read(in, out), 100u);
  EXPECT_EQ(r.remain(), 0u);
  // One Read does not run on into the next frame: the 200 bytes came as 100 and 100, and this call
  // starts at the new header.
  EXPECT_EQ(*r.Read(in, out), 1u);
  EXPECT_EQ(out[0], 'z');
}

TEST(WebSocket, ReadRefusesOtherFrames) {
  struct Case {
    std::vector<uint8_t> frame;
    std::string error;
  };
  std::vector<Case> cases;
  for (uint8_t opcode : {0, 1, 8, 9, 10}) {
    cases.push_back({ServerFrame(opcode, 3, 'x'),
                     "unsupported frame type: " + std::to_string(opcode)});
  }
  // A server never masks (RFC 6455 section 5.1): the client must close.
  cases.push_back({{0x82, 0x83, 1, 2, 3, 4, 'x' ^ 1, 'y' ^ 2, 'z' ^ 3},
                   "websocket: masked frame from the server"});
  // An empty payload does not excuse the mask bit, and neither does the 16-bit length in the next
  // case.
  cases.push_back({{0x82, 0x80, 1, 2, 3, 4},
                   "websocket: masked frame from the server"});
  cases.push_back({Joined({0x82, 0xFE, 0x01, 0x00, 1, 2, 3, 4},
                                         std::vector<uint8_t>(256, 'x')),
                   "websocket: masked frame from the server"});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.frame));
    FrameReader r;
    std::vector<uint8_t> out(10);
    core::Bytes in(c.frame);
    auto n = r.Read(in, out);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), c.error);
  }
  // After a good frame the masked one is still refused.
  FrameReader r;
  std::vector<uint8_t> out(10);
  const std::vector<uint8_t> both =
      Joined(ServerFrame(2, 2, 'a'), std::vector<uint8_t>{0x82, 0x81, 0, 0, 0, 0, 'b'});
  core::Bytes in(both);
  ASSERT_EQ(*r.Read(in, out), 2u);
  EXPECT_FALSE(r.Read(in, out));
}

TEST(WebSocket, Handshake) {
  auto req = UpgradeRequest("wss://u:p@localhost/rtsp", "KEY");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->url.scheme, "https");
  EXPECT_TRUE(req->url.has_user);  // Do applies the address's credentials
  EXPECT_EQ(req->header.Get("Upgrade"), "websocket");
  EXPECT_EQ(req->header.Get("Connection"), "Upgrade");
  EXPECT_EQ(req->header.Get("Sec-Websocket-Version"), "13");
  EXPECT_EQ(req->header.Get("Sec-WebSocket-Key"), "KEY");
  EXPECT_EQ(req->header.Get("Sec-Websocket-Protocol"), "binary");

  HttpResponse ok;
  ok.status_code = 101;
  ok.status = "101 Switching Protocols";
  ok.header.Set("Sec-WebSocket-Accept", AcceptFor("KEY"));
  EXPECT_TRUE(CheckUpgrade(ok, AcceptFor("KEY")).ok());
  EXPECT_EQ(CheckUpgrade(ok, "other").error().text(), "wrong websocket accept");
  HttpResponse no;
  no.status_code = 200;
  no.status = "200 OK";
  // This response has no accept header either, so the text shows that the status is judged first.
  EXPECT_EQ(CheckUpgrade(no, "x").error().text(), "wrong status: 200 OK");
}

}  // namespace
}  // namespace vidaro::tcp::websocket
