/*
 * Checks the address helpers with fixed tables instead of the host's real interfaces: reading the
 * port of a listen address that names no particular host, picking IPv4 addresses from an interface
 * list, and testing for one private range.
 */
#include "relay/pkg/xnet/xnet.h"

#include <gtest/gtest.h>

namespace vidaro::xnet {
namespace {

TEST(Xnet, ParseUnspecifiedPort) {
  // A port comes back for an empty host or 0.0.0.0. A specific host, [::], a missing colon or a
  // port outside the 16-bit range gives 0.
  const struct {
    const char* in;
    int want;
  } kCases[] = {
      {":8555", 8555},
      {"0.0.0.0:8555", 8555},
      {"192.168.1.2:8555", 0},
      {"8555", 0},
      {":x", 0},
      {":", 0},
      {"[::]:8555", 0},
      {":70000", 0},
      {"", 0},
      {"0.0.0.0:-1", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseUnspecifiedPort(c.in), c.want);
  }
}

TEST(Xnet, IPNetsKeepsUpIPv4OutsideLoopbackInOrder) {
  auto v4 = [](std::string name, std::vector<uint8_t> ip, bool up = true, bool lo = false) {
    return InterfaceAddress{std::move(name), up, lo, std::move(ip), {255, 255, 255, 0}};
  };
  std::vector<uint8_t> mapped(16, 0);
  // Two 0xff bytes after ten zeros mark an IPv4 address mapped into IPv6, so this entry must come
  // out as 10.1.2.3.
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10, mapped[13] = 1, mapped[14] = 2, mapped[15] = 3;
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0xfe;
  const std::vector<InterfaceAddress> list = {
      v4("lo", {127, 0, 0, 1}, true, true),
      v4("eth0", {172, 17, 0, 2}),
      v4("down", {10, 9, 9, 9}, false),
      v4("eth1", {192, 168, 5, 5}),
      {"v6", true, false, v6, std::vector<uint8_t>(16, 0)},
      {"map", true, false, mapped, std::vector<uint8_t>(16, 0xff)},
  };
  auto all = IPNetsOf(list, nullptr);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ip, (std::array<uint8_t, 4>{172, 17, 0, 2}));
  EXPECT_EQ(all[1].ip, (std::array<uint8_t, 4>{192, 168, 5, 5}));
  EXPECT_EQ(all[2].ip, (std::array<uint8_t, 4>{10, 1, 2, 3}));
  auto outside = IPNetsOf(list, [](const auto& ip) { return !InPrivateRange(ip); });
  ASSERT_EQ(outside.size(), 2u);
  EXPECT_EQ(outside[0].ip, (std::array<uint8_t, 4>{192, 168, 5, 5}));
}

TEST(Xnet, PrivateRangeEdges) {
  EXPECT_FALSE(InPrivateRange({172, 15, 255, 255}));
  EXPECT_TRUE(InPrivateRange({172, 16, 0, 0}));
  EXPECT_TRUE(InPrivateRange({172, 31, 255, 255}));
  EXPECT_FALSE(InPrivateRange({172, 32, 0, 0}));
}

}  // namespace
}  // namespace vidaro::xnet
