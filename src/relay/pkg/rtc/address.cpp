// IP addresses and ports: parsing, text forms, and the loopback and link-local tests.
#include "relay/pkg/rtc/address.h"

#include <arpa/inet.h>

#include <cstring>

namespace vidaro::rtc {

std::optional<Address> Address::Parse(std::string_view ip, uint16_t port) {
  // inet_pton needs a terminated string, so the text is copied; the limit of 64 leaves room for
  // the final zero in the buffer.
  if (ip.empty() || ip.size() > 64) return std::nullopt;
  char text[65];
  std::memcpy(text, ip.data(), ip.size());
  text[ip.size()] = 0;
  Address a;
  a.port = port;
  // IPv4 fills only four bytes. The other twelve must be zero, because comparison and hashing
  // cover all sixteen.
  if (inet_pton(AF_INET, text, a.ip.data()) == 1) return a;
  if (inet_pton(AF_INET6, text, a.ip.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.ip.data(), kMapped, 12) == 0) {
    std::memmove(a.ip.data(), a.ip.data() + 12, 4);
    std::memset(a.ip.data() + 4, 0, 12);
    return a;
  }
  a.v6 = true;
  return a;
}

std::string Address::Ip() const {
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), text, sizeof text)) return {};
  return text;
}

std::string Address::String() const {
  return (v6 ? "[" + Ip() + "]" : Ip()) + ":" + std::to_string(port);
}

bool Address::IsLoopback() const {
  if (!v6) return ip[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip[i]) return false;
  }
  return ip[15] == 1;
}

bool Address::IsLinkLocal() const {
  if (!v6) return ip[0] == 169 && ip[1] == 254;
  // The mask keeps the top two bits of the second byte, so fe80 through febf match (fe80::/10).
  return ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
}

bool Address::IsUnspecified() const {
  for (int i = 0; i < (v6 ? 16 : 4); ++i) {
    if (ip[i]) return false;
  }
  return true;
}

size_t AddressHash::operator()(const Address& a) const noexcept {
  // The family flag sits just above the 16 port bits, so the two cannot overlap in the seed.
  uint64_t h = 1469598103934665603ull ^ a.port ^ (a.v6 ? 0x10000u : 0u);
  for (uint8_t b : a.ip) h = (h ^ b) * 1099511628211ull;
  return static_cast<size_t>(h);
}

}  // namespace vidaro::rtc
