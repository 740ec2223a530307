// An IP address and port as the wire carries them, for STUN, TURN and candidates.
#ifndef VIDARO_PKG_RTC_ADDRESS_H_
#define VIDARO_PKG_RTC_ADDRESS_H_

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vidaro::rtc {

// An IP address and port as the wire carries them; IPv4 lives in the first four bytes.
struct Address {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;

  // "192.0.2.1" or "2001:db8::1" (IPv4-mapped IPv6 becomes IPv4).
  static std::optional<Address> Parse(std::string_view ip, uint16_t port);
  std::string Ip() const;
  std::string String() const;  // "192.0.2.1:5000", "[::1]:5000"
  bool IsLoopback() const;
  bool IsLinkLocal() const;
  bool IsUnspecified() const;
  auto operator<=>(const Address&) const = default;
};

struct AddressHash {
  size_t operator()(const Address& a) const noexcept;
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_ADDRESS_H_
