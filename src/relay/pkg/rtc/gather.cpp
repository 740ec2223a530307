// The machine's interfaces and the addresses ICE gathers host candidates on.
#include "relay/pkg/rtc/gather.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace vidaro::rtc {

// Lists the machine's IPv4 and IPv6 addresses and picks those worth gathering ICE candidates on.
// An interface with several addresses yields one entry for each. ExcludePrivateRange judges the
// whole list, its answer goes into the filters, and SelectAddresses then applies them per
// transport protocol.
tiltara::Result<std::vector<LocalInterface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return tiltara::Error(std::string("list interfaces: ") + std::strerror(errno));
  std::vector<LocalInterface> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs reports interfaces without an address with a null pointer here.
    if (!i->ifa_addr) continue;
    LocalInterface li;
    li.name = i->ifa_name ? i->ifa_name : "";
    li.up = (i->ifa_flags & IFF_UP) != 0;
    li.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::memcpy(li.address.ip.data(), &sa->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      li.address.v6 = true;
      std::memcpy(li.address.ip.data(), &sa->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(std::move(li));
  }
  freeifaddrs(list);
  return out;
}

// The mask keeps the high four bits of the second byte: 172.31.x.x gives 16 and is inside,
// 172.32.x.x gives 32 and is not.
bool InPrivateRange(const Address& a) { return !a.v6 && a.ip[0] == 172 && (a.ip[1] & 0xf0) == 16; }

bool ExcludePrivateRange(const std::vector<LocalInterface>& interfaces) {
  return std::any_of(interfaces.begin(), interfaces.end(), [](const LocalInterface& i) {
    return i.up && !i.loopback && !i.address.v6 && !InPrivateRange(i.address);
  });
}

bool ExcludePrivateRangeHere() {
  auto list = ListInterfaces();
  return list && ExcludePrivateRange(*list);
}

std::vector<LocalInterface> SelectAddresses(const std::vector<LocalInterface>& interfaces,
                                            const GatherFilters& filters,
                                            const std::string& protocol) {
  auto has = [](const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  std::vector<LocalInterface> out;
  for (const auto& i : interfaces) {
    if (!i.up) continue;
    if ((i.loopback || i.address.IsLoopback()) && !filters.loopback) continue;
    if (i.address.v6 && i.address.IsLinkLocal()) continue;
    // The name is built from protocol and family, so "udp" with an IPv6 address looks for "udp6".
    if (!has(filters.networks, protocol + (i.address.v6 ? "6" : "4"))) continue;
    if (filters.interfaces && !has(*filters.interfaces, i.name)) continue;
    if (filters.ips) {
      if (!has(*filters.ips, i.address.Ip())) continue;
    } else if (filters.exclude_private_range && InPrivateRange(i.address)) {
      continue;
    }
    out.push_back(i);
  }
  return out;
}

}  // namespace vidaro::rtc
