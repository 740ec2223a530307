#ifndef VIDARO_PKG_RTC_STUN_H_
#define VIDARO_PKG_RTC_STUN_H_

// STUN messages: reading without allocating (views into the caller's bytes), writing with
// MESSAGE-INTEGRITY and FINGERPRINT, and the attributes ICE and TURN use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/pkg/rtc/address.h"

namespace vidaro::rtc::stun {

using Bytes = std::span<const uint8_t>;
using TxId = std::array<uint8_t, 12>;

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kMaxAttributes = 32;  // more is refused rather than stored

enum Method : uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,
  kDataMethod = 0x007,
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
};

enum class Class : uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

enum Attr : uint16_t {
  kMappedAddress = 0x0001,
  kUsername = 0x0006,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kUnknownAttributes = 0x000A,
  kChannelNumber = 0x000C,
  kLifetime = 0x000D,
  kXorPeerAddress = 0x0012,
  kData = 0x0013,
  kRealm = 0x0014,
  kNonce = 0x0015,
  kXorRelayedAddress = 0x0016,
  kRequestedTransport = 0x0019,
  kXorMappedAddress = 0x0020,
  kPriority = 0x0024,
  kUseCandidate = 0x0025,
  kSoftware = 0x8022,
  kFingerprint = 0x8028,
  kIceControlled = 0x8029,
  kIceControlling = 0x802A,
};

struct Attribute {
  uint16_t type = 0;
  Bytes value;
};

struct ErrorCode {
  int code = 0;
  std::string_view reason;
};

// A message read from bytes that the caller keeps alive while it uses it.
class Message {
 public:
  uint16_t method() const { return method_; }
  Class cls() const { return cls_; }
  const TxId& tx() const { return tx_; }
  Bytes raw() const { return raw_; }
  std::span<const Attribute> attributes() const { return {attrs_.data(), count_}; }

  // The first attribute of a type (RFC: later duplicates are ignored). Attributes after the
  // first MESSAGE-INTEGRITY are not found, FINGERPRINT aside.
  const Attribute* Find(uint16_t type) const;
  bool Has(uint16_t type) const { return Find(type) != nullptr; }
  std::optional<std::string_view> Text(uint16_t type) const;
  std::optional<uint32_t> U32(uint16_t type) const;
  std::optional<uint64_t> U64(uint16_t type) const;
  std::optional<Address> XorAddress(uint16_t type) const;
  std::optional<Address> PlainAddress(uint16_t type) const;
  std::optional<ErrorCode> Error() const;

  // MESSAGE-INTEGRITY present and right for `key`; attributes after it other than FINGERPRINT
  // are not covered, so readers stop trusting there.
  bool CheckIntegrity(Bytes key) const;
  // FINGERPRINT present, last, and right.
  bool CheckFingerprint() const;

 private:
  friend std::optional<Message> Parse(Bytes);
  uint16_t method_ = 0;
  Class cls_ = Class::kRequest;
  TxId tx_{};
  Bytes raw_;
  std::array<Attribute, kMaxAttributes> attrs_{};
  size_t count_ = 0;
  size_t integrity_offset_ = 0;  // offset of the MESSAGE-INTEGRITY attribute, 0 when none
};

// Header and attribute bounds checked; nothing is allocated.
std::optional<Message> Parse(Bytes b);
// The first bytes look like STUN (two zero bits, the cookie, a length that fits).
bool LooksLikeStun(Bytes b);
// USERNAME of a STUN message, found without reading the rest; empty when none.
std::string_view PeekUsername(Bytes b);

class Builder {
 public:
  Builder(uint16_t method, Class cls, const TxId& tx);
  // RFC 5769's samples pad with blanks; zeros otherwise.
  Builder& PadWith(uint8_t b) {
    pad_ = b;
    return *this;
  }
  Builder& Add(uint16_t type, Bytes value);
  Builder& AddText(uint16_t type, std::string_view text);
  Builder& AddU32(uint16_t type, uint32_t v);
  Builder& AddU64(uint16_t type, uint64_t v);
  Builder& AddFlag(uint16_t type) { return Add(type, {}); }
  Builder& AddXorAddress(uint16_t type, const Address& a);
  Builder& AddError(int code, std::string_view reason);
  Builder& AddIntegrity(Bytes key);
  Builder& AddFingerprint();
  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  void SetLength(size_t body);
  std::vector<uint8_t> out_;
  uint8_t pad_ = 0;
};

TxId NewTxId();
// MD5(username ":" realm ":" password), the long-term credential key.
std::vector<uint8_t> LongTermKey(std::string_view username, std::string_view realm,
                                 std::string_view password);
inline Bytes KeyOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace vidaro::rtc::stun

#endif  // VIDARO_PKG_RTC_STUN_H_
