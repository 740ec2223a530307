/*
 * Checks how a JSON list from the page becomes the bytes of one datagram, and which error a bad
 * list gives. The cases go through QuvoCamera to a real UDP socket, so conversion and sending are
 * tested together. The last test fixes the order of the data check and the link check.
 */
#include "device/frame_bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "device/device.h"
#include "test_support.h"

namespace tiltara::device {
namespace {

using namespace testing;
using nlohmann::json;

TEST(NumberToByte, NonFiniteGiveZero) {
  EXPECT_EQ(NumberToByte(std::nan("")), 0);
  EXPECT_EQ(NumberToByte(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(NumberToByte(-std::numeric_limits<double>::infinity()), 0);
}

struct WriteCase {
  const char* data;   // the JSON value the page sends
  const char* error;  // nullptr: succeeds
  const char* hex;    // what reaches the device ("": an empty datagram when it succeeds)
};

// Fractions are cut toward zero and the low byte is kept: 260 gives 04, -1.9 gives ff. Outside the
// signed 32-bit range the result is 00, as -2147483649 shows, where plain wrapping would give ff.
// Strings add their UTF-8 bytes, so 中 becomes e4b8ad.
const WriteCase kWriteCases[] = {
    {"[170, 13, 4]", nullptr, "aa0d04"},
    {"[260]", nullptr, "04"},
    {"[-1, 1.9]", nullptr, "ff01"},
    {"[256, 257, -1.9, 255.99]", nullptr, "0001ffff"},
    {"[2147483647, 2147483648, -2147483648, -2147483649, 1e300, -0.5]", nullptr,
     "ff00000000"
     "00"},
    {"[\"aa\"]", nullptr, "6161"},
    {"[\"AB\", 1, \"\", \"中\"]", nullptr, "414201e4b8ad"},
    {"[]", nullptr, ""},
    {"\"aa\"", "数据格式异常", ""},
    {"{\"0\": 1}", "数据格式异常", ""},
    {"null", "数据格式异常", ""},
    {"7", "数据格式异常", ""},
    {"[1, null]", "数据格式异常: unsupported type: <nil>", ""},
    {"[true]", "数据格式异常: unsupported type: bool", ""},
    {"[1, [2]]", "数据格式异常: unsupported type: []interface {}", ""},
    {"[{\"a\": 1}]", "数据格式异常: unsupported type: map[string]interface {}", ""},
};

// Every case goes to a real UDP link; the peer must then hold exactly the successful frames,
// in order, and nothing from a failed one.
TEST(WriteBytes, ConvertsTheListAndWritesOnlyGoodFrames) {
  UdpPeer peer;
  QuvoCamera cam;
  ASSERT_TRUE(cam.InitUDPPipeline("127.0.0.1", peer.port(), 0).ok());

  std::vector<std::string> want;
  for (const auto& c : kWriteCases) {
    SCOPED_TRACE(c.data);
    auto r = cam.WriteBytes(json::parse(c.data));
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_TRUE(*r);
      want.push_back(c.hex);
    }
  }
  // A frame sent by a failed case would take a place among those received, and ee would no longer
  // come last.
  ASSERT_TRUE(cam.WriteBytes(json::array({0xee})).ok());  // end marker
  want.push_back("ee");

  std::vector<std::string> got;
  while (got.size() < want.size()) {
    auto d = peer.Receive();
    // An empty datagram still yields a value here; a timeout does not.
    ASSERT_TRUE(d) << "after " << got.size() << " frames";
    got.push_back(Hex(d->first));
  }
  EXPECT_EQ(got, want);
}

TEST(WriteBytes, WithoutLinkFailsAfterCheckingTheData) {
  QuvoCamera cam;
  auto r = cam.WriteBytes(json::array({1, 2}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "未建立通信");
  // The data error wins even with no link, so the list is checked before the link is.
  r = cam.WriteBytes(json::array({nullptr}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "数据格式异常: unsupported type: <nil>");
}

}  // namespace
}  // namespace tiltara::device
