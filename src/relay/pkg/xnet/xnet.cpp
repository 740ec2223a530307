// Network address helpers: host and port splitting, the machine's IPv4 networks.

#include "relay/pkg/xnet/xnet.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace vidaro::xnet {

// Splits addresses into host and port, and lists the machine's IPv4 networks. ParseUnspecifiedPort
// builds on SplitHostPort and adds its own checks of host and number. IPNets copies what the
// system reports into plain records, and IPNetsOf chooses among those records without asking the
// system, so its rules can be run on any list. SplitHostPort writes host and port only when it
// returns true.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    // "[::1]" ends at its bracket and is refused. In "[::1]:80" the bracket is at 4, so the host
    // is the 3 characters from 1 and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return false;
    }
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
    return true;
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  // More than one colon without brackets is an IPv6 address without a port.
  if (address.substr(0, colon).find(':') != std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  return true;
}

int ParseUnspecifiedPort(std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return 0;
  if (!host.empty() && host != "0.0.0.0") return 0;
  int n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The whole port must be a number: "80a" stops early, and an empty port fails in from_chars. A
  // result of 0 therefore covers both a refusal and a literal port 0.
  if (ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535) return 0;
  return n;
}

bool InPrivateRange(const std::array<uint8_t, 4>& ip) {
  // The mask keeps the upper four bits of the second byte, so 16 to 31 match: 31 & 0xf0 is 16,
  // while 32 & 0xf0 is 32.
  return ip[0] == 172 && (ip[1] & 0xf0) == 16;
}

std::vector<IPNet> IPNetsOf(const std::vector<InterfaceAddress>& addresses,
                            const IPFilter& filter) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::vector<IPNet> out;
  for (const auto& a : addresses) {
    if (!a.up || a.loopback) continue;
    IPNet net;
    // A 4-byte address whose mask has another length matches neither branch and is left out.
    if (a.ip.size() == 4 && a.mask.size() == 4) {
      std::memcpy(net.ip.data(), a.ip.data(), 4);
      std::memcpy(net.mask.data(), a.mask.data(), 4);
    } else if (a.ip.size() == 16 && std::memcmp(a.ip.data(), kMapped, 12) == 0) {
      std::memcpy(net.ip.data(), a.ip.data() + 12, 4);
      if (a.mask.size() == 16) std::memcpy(net.mask.data(), a.mask.data() + 12, 4);
    } else {
      continue;
    }
    if (!filter || filter(net.ip)) out.push_back(net);
  }
  return out;
}

tiltara::Result<std::vector<IPNet>> IPNets(const IPFilter& filter) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return tiltara::Error(std::strerror(errno));
  std::vector<InterfaceAddress> addresses;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs can list an interface that has no address, and the family is read through this
    // pointer below.
    if (i->ifa_addr == nullptr) continue;
    InterfaceAddress a;
    a.name = i->ifa_name ? i->ifa_name : "";
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The address is stored in network order, so the first byte in memory is the first number of
      // the dotted form.
      const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      a.ip.assign(p, p + 4);
      a.mask.assign(4, 0);
      if (i->ifa_netmask) {
        const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
        const auto* q = reinterpret_cast<const uint8_t*>(&m->sin_addr);
        a.mask.assign(q, q + 4);
      }
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      const auto* p = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      a.ip.assign(p, p + 16);
      a.mask.assign(16, 0);
    } else {
      continue;
    }
    addresses.push_back(std::move(a));
  }
  // The records own copies of the names and bytes, so the system's list can be released before
  // they are used.
  freeifaddrs(list);
  return IPNetsOf(addresses, filter);
}

}  // namespace vidaro::xnet
