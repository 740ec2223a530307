#include "relay/pkg/rtc/gather.h"

#include <gtest/gtest.h>

namespace vidaro::rtc {
namespace {

LocalInterface If(const char* name, const char* ip, bool loopback = false, bool up = true) {
  // The address text must parse, since the result is dereferenced unchecked. The record takes up
  // before loopback, the reverse of the parameters.
  return {name, *Address::Parse(ip, 0), up, loopback};
}

std::vector<std::string> Ips(const std::vector<LocalInterface>& l) {
  std::vector<std::string> out;
  for (const auto& i : l) out.push_back(i.address.Ip());
  return out;
}

TEST(Gather, PrivateRangeLeftOutOnlyBesideAnotherAddress) {
  struct Case {
    const char* name;
    std::vector<LocalInterface> ifaces;
    bool exclude;
  };
  const Case cases[] = {
      {"only_inside",
       {If("lo", "127.0.0.1", true), If("docker0", "172.17.0.1"), If("eth0", "172.31.255.254")},
       false},
      {"one_outside", {If("docker0", "172.17.0.1"), If("eth0", "10.0.0.5")}, true},
      {"edges_outside", {If("a", "172.15.255.255"), If("b", "172.32.0.1")}, true},
      {"outside_but_down",
       {If("docker0", "172.17.0.1"), If("eth0", "10.0.0.5", false, false)},
       false},
      {"outside_is_v6", {If("docker0", "172.17.0.1"), If("eth0", "2001:db8::1")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExcludePrivateRange(c.ifaces), c.exclude);
  }
  EXPECT_TRUE(InPrivateRange(*Address::Parse("172.16.0.0", 0)));
  EXPECT_TRUE(InPrivateRange(*Address::Parse("172.31.255.255", 0)));
  EXPECT_FALSE(InPrivateRange(*Address::Parse("172.32.0.0", 0)));
  EXPECT_FALSE(InPrivateRange(*Address::Parse("172.15.255.255", 0)));
}

TEST(Gather, FiltersChooseAddresses) {
  const std::vector<LocalInterface> ifaces = {
      If("lo", "127.0.0.1", true), If("eth0", "10.0.0.5"),
      If("eth0", "fe80::1"),       If("eth0", "2001:db8::5"),
      If("docker0", "172.17.0.1"), If("wlan0", "192.168.1.9", false, false)};
  // Builds a filter set that differs from the defaults only in what the given function changes.
  auto with = [](auto f) {
    GatherFilters g;
    f(g);
    return g;
  };
  struct Case {
    const char* name;
    GatherFilters filters;
    std::string protocol;
    std::vector<std::string> want;
  };
  // By default loopback, the link-local fe80::1 and the downed wlan0 are left out, while docker0
  // stays because the range is not excluded.
  const Case cases[] = {
      {"defaults", {}, "udp", {"10.0.0.5", "2001:db8::5", "172.17.0.1"}},
      {"private_range",
       with([](auto& g) { g.exclude_private_range = true; }),
       "udp",
       {"10.0.0.5", "2001:db8::5"}},
      {"loopback",
       with([](auto& g) {
         g.loopback = true;
         g.exclude_private_range = true;
       }),
       "udp",
       {"127.0.0.1", "10.0.0.5", "2001:db8::5"}},
      {"interfaces",
       with([](auto& g) { g.interfaces = std::vector<std::string>{"docker0"}; }),
       "udp",
       {"172.17.0.1"}},
      // A named IP wins over the private-range rule.
      {"ips",
       with([](auto& g) {
         g.ips = std::vector<std::string>{"172.17.0.1"};
         g.exclude_private_range = true;
       }),
       "udp",
       {"172.17.0.1"}},
      {"udp4_only",
       with([](auto& g) {
         // An unknown network name is ignored, not an error, and "udp4" alone shuts out IPv6.
         g.networks = {"udp4", "bogus"};
       }),
       "udp",
       {"10.0.0.5", "172.17.0.1"}},
      {"tcp6_only", with([](auto& g) { g.networks = {"tcp6"}; }), "tcp", {"2001:db8::5"}},
      {"no_networks", with([](auto& g) { g.networks = {}; }), "udp", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as ordered lists, so the selection must keep the order of the interfaces.
    EXPECT_EQ(Ips(SelectAddresses(ifaces, c.filters, c.protocol)), c.want);
  }
}

}  // namespace
}  // namespace vidaro::rtc
