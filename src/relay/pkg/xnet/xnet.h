#ifndef VIDARO_PKG_XNET_XNET_H_
#define VIDARO_PKG_XNET_XNET_H_

// Small address helpers: the port of a listen address that names every local address, and the
// machine's IPv4 networks.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vidaro::xnet {

// The port of ":8555" or "0.0.0.0:8555"; 0 for an address naming one host, or one that does
// not split.
int ParseUnspecifiedPort(std::string_view address);

// Host and port of "host:port" or "[v6]:port"; false when there is no port separator.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

struct IPNet {
  std::array<uint8_t, 4> ip{};
  std::array<uint8_t, 4> mask{};
  bool operator==(const IPNet&) const = default;
};

// One address of an interface, as the system lists it.
struct InterfaceAddress {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<uint8_t> ip;    // 4 bytes, or 16 (an IPv4-mapped one counts as IPv4)
  std::vector<uint8_t> mask;  // as long as ip
};

using IPFilter = std::function<bool(const std::array<uint8_t, 4>& ip)>;

// The IPv4 networks of the interfaces that are up and not loopback, kept when there is no
// filter or it accepts the address; in interface and address order.
tiltara::Result<std::vector<IPNet>> IPNets(const IPFilter& filter);
std::vector<IPNet> IPNetsOf(const std::vector<InterfaceAddress>& addresses, const IPFilter& filter);

// 172.16.0.0/12.
bool InPrivateRange(const std::array<uint8_t, 4>& ip);

}  // namespace vidaro::xnet

#endif  // VIDARO_PKG_XNET_XNET_H_
