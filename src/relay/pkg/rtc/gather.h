#ifndef VIDARO_PKG_RTC_GATHER_H_
#define VIDARO_PKG_RTC_GATHER_H_

// Which local addresses ICE gathers host candidates on: the machine's interfaces through the
// filters an API is built with.

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "relay/pkg/rtc/address.h"

namespace vidaro::rtc {

struct LocalInterface {
  std::string name;
  Address address;  // port 0
  bool up = true;
  bool loopback = false;
};

// The machine's interfaces with their addresses, in the system's order.
tiltara::Result<std::vector<LocalInterface>> ListInterfaces();

struct GatherFilters {
  bool loopback = false;                               // gather loopback addresses too
  std::optional<std::vector<std::string>> interfaces;  // only these interface names
  std::optional<std::vector<std::string>> ips;         // only these address texts
  // ICE network types, "udp4", "udp6", "tcp4", "tcp6"; unknown names are skipped.
  std::vector<std::string> networks = {"udp4", "udp6", "tcp4", "tcp6"};
  // With no IP list: whether addresses in 172.16.0.0/12 are left out. Decided once per API
  // by ExcludePrivateRange.
  bool exclude_private_range = false;
};

// True when the machine has a usable IPv4 address (up, not loopback) outside 172.16.0.0/12:
// then the addresses inside it are not gathered.
bool ExcludePrivateRange(const std::vector<LocalInterface>& interfaces);
// The same for this machine, for an API to decide once; an interface list that cannot be read
// counts as empty (nothing left out).
bool ExcludePrivateRangeHere();
bool InPrivateRange(const Address& a);  // 172.16.0.0/12

// The addresses to gather on for `protocol` ("udp" or "tcp"), link-local IPv6 left out.
std::vector<LocalInterface> SelectAddresses(const std::vector<LocalInterface>& interfaces,
                                            const GatherFilters& filters,
                                            const std::string& protocol);

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_GATHER_H_
