// STUN messages read as views and written with MESSAGE-INTEGRITY and FINGERPRINT.
#include "relay/pkg/rtc/stun.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>

#include "relay/core/bytes.h"

namespace vidaro::rtc::stun {
namespace {

// Checks, reads and writes STUN messages in plain byte buffers. Parse walks the attributes once
// and keeps views of them in a Message, whose getters go through Find and whose two checks
// recompute the HMAC or CRC over the raw bytes. Builder works the other way: it starts with a
// header and appends attributes, so integrity has to be added after what it covers and the
// fingerprint last. Both directions share HmacSha1 and Fingerprint, which patch the length field
// in a copy of the header and leave the message itself untouched.
constexpr uint32_t kFingerprintXor = 0x5354554e;
constexpr size_t kIntegritySize = 24;  // header 4 + HMAC-SHA1 20
constexpr size_t kFingerprintSize = 8;

using core::Get16;
using core::Get32;
using core::Get64;
using core::Put16;
using core::Put32;
using core::Put64;

// HMAC-SHA1 over the message's first `end` bytes with the header's length field set to
// `length` (what it would read had the message ended with the integrity attribute).
bool HmacSha1(Bytes msg, size_t end, size_t length, Bytes key, uint8_t out[20]) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return false;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) return false;
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                         OSSL_PARAM_construct_end()};
  uint8_t head[kHeaderSize];
  std::memcpy(head, msg.data(), kHeaderSize);
  Put16(head + 2, static_cast<uint16_t>(length));
  static const uint8_t kEmpty = 0;
  size_t n = 0;
  // A null key pointer would tell EVP_MAC_init that no key is given, so an empty key passes the
  // address of a dummy byte with size 0.
  bool ok = EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, head, kHeaderSize) == 1 &&
            EVP_MAC_update(ctx, msg.data() + kHeaderSize, end - kHeaderSize) == 1 &&
            EVP_MAC_final(ctx, out, &n, 20) == 1 && n == 20;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

// CRC-32 over the header, with `length` patched in, and the body up to `end`, then XORed with the
// constant. The caller passes a length that already counts the fingerprint attribute, though its
// bytes are left out of the sum.
uint32_t Fingerprint(Bytes msg, size_t end, size_t length) {
  uint8_t head[kHeaderSize];
  std::memcpy(head, msg.data(), kHeaderSize);
  Put16(head + 2, static_cast<uint16_t>(length));
  uLong crc = crc32(0L, head, kHeaderSize);
  crc = crc32(crc, msg.data() + kHeaderSize, static_cast<uInt>(end - kHeaderSize));
  return static_cast<uint32_t>(crc) ^ kFingerprintXor;
}

// The value holds an unused byte, the family, the port and then the IP. With `xored`, the port is
// masked with the cookie's top 16 bits, so 0x3030 on the wire reads as 0x1122, and the IP with the
// cookie followed by the transaction id. A family whose size does not fit exactly, 8 bytes for
// IPv4 or 20 for IPv6, gives nullopt.
std::optional<Address> ReadAddress(Bytes v, const uint8_t* tx, bool xored) {
  if (v.size() < 4) return std::nullopt;
  const uint8_t family = v[1];
  Address a;
  a.port = Get16(v.data() + 2);
  uint8_t mask[16];
  Put32(mask, kMagicCookie);
  std::memcpy(mask + 4, tx, 12);
  if (xored) a.port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  if (family == 1 && v.size() == 8) {
    for (int i = 0; i < 4; ++i) a.ip[i] = v[4 + i] ^ (xored ? mask[i] : 0);
    return a;
  }
  if (family == 2 && v.size() == 20) {
    a.v6 = true;
    for (int i = 0; i < 16; ++i) a.ip[i] = v[4 + i] ^ (xored ? mask[i] : 0);
    return a;
  }
  return std::nullopt;
}

}  // namespace

bool LooksLikeStun(Bytes b) {
  if (b.size() < kHeaderSize || (b[0] & 0xc0) != 0) return false;
  const size_t length = Get16(b.data() + 2);
  // The length must match the buffer exactly, so a datagram with trailing bytes is refused as well
  // as a cut one. It excludes the header: a 28-byte message carries 8.
  return length % 4 == 0 && length + kHeaderSize == b.size() && Get32(b.data() + 4) == kMagicCookie;
}

std::optional<Message> Parse(Bytes b) {
  if (!LooksLikeStun(b)) return std::nullopt;
  Message m;
  const uint16_t type = Get16(b.data());
  // The two class bits sit inside the type at bits 4 and 8, and the method is what remains once
  // they are squeezed out. Type 0x0113 gives method 0x003 and class 3, an Allocate error.
  m.method_ =
      static_cast<uint16_t>((type & 0x000f) | ((type & 0x00e0) >> 1) | ((type & 0x3e00) >> 2));
  m.cls_ = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(m.tx_.data(), b.data() + 8, 12);
  m.raw_ = b;
  size_t at = kHeaderSize;
  bool fingerprint = false;
  while (at < b.size()) {
    // One attribute after FINGERPRINT, or a 33rd attribute, refuses the whole message.
    if (fingerprint || b.size() - at < 4 || m.count_ == kMaxAttributes) return std::nullopt;
    const uint16_t t = Get16(b.data() + at);
    const size_t len = Get16(b.data() + at + 2);
    const size_t padded = (len + 3) & ~size_t{3};
    // The padding must fit too, which keeps `at` from passing the end and the unsigned
    // subtractions from wrapping. A length of 5 takes 8 bytes.
    if (b.size() - at - 4 < padded) return std::nullopt;
    if (t == kMessageIntegrity) {
      if (len != 20) return std::nullopt;
      // Only the first one counts, matching where Find stops. Offsets start at 20, which leaves 0
      // free to mean none.
      if (m.integrity_offset_ == 0) m.integrity_offset_ = at;
    }
    if (t == kFingerprint) {
      if (len != 4) return std::nullopt;
      fingerprint = true;
    }
    m.attrs_[m.count_++] = {t, b.subspan(at + 4, len)};
    at += 4 + padded;
  }
  return m;
}

// Walks the attributes as Parse does but stores none and stops at the first USERNAME. Nothing is
// authenticated here, and the result points into `b`.
std::string_view PeekUsername(Bytes b) {
  if (!LooksLikeStun(b)) return {};
  size_t at = kHeaderSize;
  while (b.size() - at >= 4) {
    const uint16_t t = Get16(b.data() + at);
    const size_t len = Get16(b.data() + at + 2);
    if (b.size() - at - 4 < len) return {};
    if (t == kUsername) return {reinterpret_cast<const char*>(b.data() + at + 4), len};
    at += 4 + ((len + 3) & ~size_t{3});
    // Padding can carry `at` past the end, and the loop's unsigned subtraction would then wrap to
    // a huge size.
    if (at > b.size()) return {};
  }
  return {};
}

const Attribute* Message::Find(uint16_t type) const {
  // What follows MESSAGE-INTEGRITY is not covered by it and could have been added by anyone on
  // the path: only FINGERPRINT is read from there.
  bool after_integrity = false;
  for (size_t i = 0; i < count_; ++i) {
    // The match is tested before the flag is set, so the first MESSAGE-INTEGRITY can itself be
    // found. The pointer refers to this Message's own array and must not outlive it.
    if (attrs_[i].type == type && (!after_integrity || type == kFingerprint)) return &attrs_[i];
    if (attrs_[i].type == kMessageIntegrity) after_integrity = true;
  }
  return nullptr;
}

std::optional<std::string_view> Message::Text(uint16_t type) const {
  const Attribute* a = Find(type);
  if (!a) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

std::optional<uint32_t> Message::U32(uint16_t type) const {
  const Attribute* a = Find(type);
  // A value of the wrong size is treated like a missing attribute.
  if (!a || a->value.size() != 4) return std::nullopt;
  return Get32(a->value.data());
}

std::optional<uint64_t> Message::U64(uint16_t type) const {
  const Attribute* a = Find(type);
  if (!a || a->value.size() != 8) return std::nullopt;
  return Get64(a->value.data());
}

std::optional<Address> Message::XorAddress(uint16_t type) const {
  const Attribute* a = Find(type);
  if (!a) return std::nullopt;
  return ReadAddress(a->value, tx_.data(), true);
}

std::optional<Address> Message::PlainAddress(uint16_t type) const {
  const Attribute* a = Find(type);
  if (!a) return std::nullopt;
  return ReadAddress(a->value, tx_.data(), false);
}

std::optional<ErrorCode> Message::Error() const {
  const Attribute* a = Find(kErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  // The code travels as a hundreds digit and a remainder: 4 and 1 make 401. Values outside 300 to
  // 699 are refused, and the reason is a view of the remaining bytes.
  const int cls = a->value[2] & 0x7;
  const int number = a->value[3];
  if (cls < 3 || cls > 6 || number > 99) return std::nullopt;
  return ErrorCode{cls * 100 + number,
                   {reinterpret_cast<const char*>(a->value.data() + 4), a->value.size() - 4}};
}

bool Message::CheckIntegrity(Bytes key) const {
  if (integrity_offset_ == 0) return false;
  const size_t end = integrity_offset_;
  uint8_t mac[20];
  // The length counts up to the end of the integrity attribute, so a FINGERPRINT added later does
  // not change the result. With the attribute at offset 40 it is 40 + 24 - 20 = 44.
  if (!HmacSha1(raw_, end, end + kIntegritySize - kHeaderSize, key, mac)) return false;
  const uint8_t* got = raw_.data() + end + 4;
  uint8_t diff = 0;  // constant-time
  for (int i = 0; i < 20; ++i) diff |= mac[i] ^ got[i];
  return diff == 0;
}

bool Message::CheckFingerprint() const {
  if (count_ == 0 || attrs_[count_ - 1].type != kFingerprint) return false;
  // Parse accepts this type only with a 4-byte value and nothing behind it, so it is exactly the
  // last 8 bytes.
  const size_t end = raw_.size() - kFingerprintSize;
  return Fingerprint(raw_, end, raw_.size() - kHeaderSize) == Get32(raw_.data() + end + 4);
}

Builder::Builder(uint16_t method, Class cls, const TxId& tx) {
  out_.resize(kHeaderSize);
  const unsigned c = static_cast<unsigned>(cls);
  // The inverse of the split in Parse: method 0x001 with class 2 gives 0x0101, a Binding success.
  const uint16_t type =
      static_cast<uint16_t>((method & 0x000f) | ((method & 0x0070) << 1) |
                            ((method & 0x0f80) << 2) | ((c & 1) << 4) | ((c & 2) << 7));
  Put16(out_.data(), type);
  Put32(out_.data() + 4, kMagicCookie);
  std::memcpy(out_.data() + 8, tx.data(), 12);
}

void Builder::SetLength(size_t body) { Put16(out_.data() + 2, static_cast<uint16_t>(body)); }

Builder& Builder::Add(uint16_t type, Bytes value) {
  const size_t at = out_.size();
  const size_t len = value.size() > 0xffff ? 0xffff : value.size();
  const size_t padded = (len + 3) & ~size_t{3};
  out_.resize(at + 4 + padded, pad_);
  // The attribute's length leaves the padding out while the header's includes it: a 5-byte value
  // says 5 but adds 12 bytes to the message. The header is updated on each call, so the buffer is
  // consistent between calls.
  Put16(out_.data() + at, type);
  Put16(out_.data() + at + 2, static_cast<uint16_t>(len));
  // A flag attribute passes an empty span whose pointer may be null, which memcpy must not be
  // given.
  if (len) std::memcpy(out_.data() + at + 4, value.data(), len);
  SetLength(out_.size() - kHeaderSize);
  return *this;
}

Builder& Builder::AddText(uint16_t type, std::string_view text) { return Add(type, KeyOf(text)); }

Builder& Builder::AddU32(uint16_t type, uint32_t v) {
  uint8_t b[4];
  Put32(b, v);
  return Add(type, b);
}

Builder& Builder::AddU64(uint16_t type, uint64_t v) {
  uint8_t b[8];
  Put64(b, v);
  return Add(type, b);
}

Builder& Builder::AddXorAddress(uint16_t type, const Address& a) {
  uint8_t b[20] = {0, static_cast<uint8_t>(a.v6 ? 2 : 1)};
  Put16(b + 2, a.port ^ static_cast<uint16_t>(kMagicCookie >> 16));
  uint8_t mask[16];
  Put32(mask, kMagicCookie);
  // The transaction id is read back from the header that the constructor wrote.
  std::memcpy(mask + 4, out_.data() + 8, 12);
  const int n = a.v6 ? 16 : 4;
  for (int i = 0; i < n; ++i) b[4 + i] = a.ip[i] ^ mask[i];
  return Add(type, Bytes(b, 4 + n));
}

Builder& Builder::AddError(int code, std::string_view reason) {
  std::vector<uint8_t> v(4 + reason.size());
  // 438 is written as 4 and 38, the form Message::Error reads.
  v[2] = static_cast<uint8_t>(code / 100);
  v[3] = static_cast<uint8_t>(code % 100);
  std::memcpy(v.data() + 4, reason.data(), reason.size());
  return Add(kErrorCode, v);
}

// Covers only what has been added so far. Attributes appended later, FINGERPRINT aside, are
// ignored by Message::Find.
Builder& Builder::AddIntegrity(Bytes key) {
  const size_t end = out_.size();
  uint8_t mac[20] = {};
  HmacSha1(out_, end, end + kIntegritySize - kHeaderSize, key, mac);
  return Add(kMessageIntegrity, mac);
}

Builder& Builder::AddFingerprint() {
  const size_t end = out_.size();
  uint8_t b[4];
  // The CRC is taken before the attribute exists, with a length that already includes its 8 bytes,
  // just as CheckFingerprint recomputes it.
  Put32(b, Fingerprint(out_, end, end + kFingerprintSize - kHeaderSize));
  return Add(kFingerprint, b);
}

TxId NewTxId() {
  TxId t;
  if (RAND_bytes(t.data(), static_cast<int>(t.size())) != 1) {
    for (auto& b : t) b = static_cast<uint8_t>(std::rand());
  }
  return t;
}

std::vector<uint8_t> LongTermKey(std::string_view username, std::string_view realm,
                                 std::string_view password) {
  std::string text;
  // Reserving the full size, with 2 for the colons, keeps the appends from reallocating and
  // leaving a copy of the password in freed memory that the wipe below would miss.
  text.reserve(username.size() + realm.size() + password.size() + 2);
  text.append(username).append(":").append(realm).append(":").append(password);
  std::vector<uint8_t> key(16);
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), key.data(), &n, EVP_md5(), nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  return key;
}

}  // namespace vidaro::rtc::stun
