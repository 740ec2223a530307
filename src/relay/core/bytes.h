#ifndef VIDARO_CORE_BYTES_H_
#define VIDARO_CORE_BYTES_H_

// Byte helpers the wire formats share: big-endian fields and Base64 text. Header only, so the
// packet parsers that use them keep them inlined and need no library for them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vidaro::core {

// Big-endian fields. Get reads and Put writes at p, which the caller has checked holds the
// field; Append adds the field to the end of a buffer. Get takes any byte type, so text
// buffers read as they are.

template <class B>
concept ByteLike = sizeof(B) == 1 && (std::is_integral_v<B> || std::is_same_v<B, std::byte>);

namespace bytes_internal {
// Written out per byte rather than looped, so that the compiler makes one load or store of
// each field.
template <ByteLike B, size_t... I>
constexpr uint64_t Load(const B* p, std::index_sequence<I...>) {
  return ((uint64_t{static_cast<uint8_t>(p[I])} << (8 * (sizeof...(I) - 1 - I))) | ...);
}
template <size_t N, ByteLike B>
constexpr uint64_t Load(const B* p) {
  return Load(p, std::make_index_sequence<N>{});
}
template <size_t... I>
constexpr void Store(uint8_t* p, uint64_t v, std::index_sequence<I...>) {
  ((p[I] = static_cast<uint8_t>(v >> (8 * (sizeof...(I) - 1 - I)))), ...);
}
template <size_t N>
constexpr void Store(uint8_t* p, uint64_t v) {
  Store(p, v, std::make_index_sequence<N>{});
}
template <size_t N>
inline void Push(std::vector<uint8_t>& o, uint64_t v) {
  const size_t at = o.size();
  o.resize(at + N);
  Store<N>(o.data() + at, v);
}
}  // namespace bytes_internal

template <ByteLike B>
constexpr uint16_t Get16(const B* p) {
  return static_cast<uint16_t>(bytes_internal::Load<2>(p));
}
template <ByteLike B>
constexpr uint32_t Get24(const B* p) {
  return static_cast<uint32_t>(bytes_internal::Load<3>(p));
}
template <ByteLike B>
constexpr uint32_t Get32(const B* p) {
  return static_cast<uint32_t>(bytes_internal::Load<4>(p));
}
template <ByteLike B>
constexpr uint64_t Get64(const B* p) {
  return bytes_internal::Load<8>(p);
}

constexpr void Put16(uint8_t* p, uint16_t v) { bytes_internal::Store<2>(p, v); }
// The low 24 bits of v.
constexpr void Put24(uint8_t* p, uint32_t v) { bytes_internal::Store<3>(p, v); }
constexpr void Put32(uint8_t* p, uint32_t v) { bytes_internal::Store<4>(p, v); }
constexpr void Put64(uint8_t* p, uint64_t v) { bytes_internal::Store<8>(p, v); }

inline void Append16(std::vector<uint8_t>& o, uint16_t v) { bytes_internal::Push<2>(o, v); }
// The low 24 bits of v.
inline void Append24(std::vector<uint8_t>& o, uint32_t v) { bytes_internal::Push<3>(o, v); }
inline void Append32(std::vector<uint8_t>& o, uint32_t v) { bytes_internal::Push<4>(o, v); }
inline void Append64(std::vector<uint8_t>& o, uint64_t v) { bytes_internal::Push<8>(o, v); }

// Base64: the standard alphabet ("+/"), written with "=" padding.

namespace bytes_internal {
// The alphabet's character for each sextet, and the sextet of each character (-1: none).
inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::array<int8_t, 256> kBase64Sextets = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}();
}  // namespace bytes_internal

inline std::string EncodeBase64(std::span<const uint8_t> in) {
  using bytes_internal::kBase64Alphabet;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t v = uint32_t{in[i]} << 16;
    if (n > 1) v |= uint32_t{in[i + 1]} << 8;
    if (n > 2) v |= in[i + 2];
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += n > 1 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kBase64Alphabet[v & 63] : '=';
  }
  return out;
}
inline std::string EncodeBase64(std::string_view bytes) {
  return EncodeBase64(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// How strictly DecodeBase64 reads.
enum class Base64Read {
  // Whole quanta of four, "=" only as the last one's padding, nothing outside the alphabet:
  // anything else is an error. For messages that a peer writes with a standard encoder.
  kStrict,
  // The bytes that decode before the first character outside the alphabet ("=" included);
  // never an error. For parameter texts that cameras write unpadded or followed by more text.
  kPrefix,
};

inline tiltara::Result<std::string> DecodeBase64(std::string_view in,
                                                 Base64Read read = Base64Read::kStrict) {
  const bool strict = read == Base64Read::kStrict;
  if (strict && in.size() % 4 != 0) return tiltara::Error("illegal base64 data: length");
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const int v = bytes_internal::kBase64Sextets[static_cast<uint8_t>(in[i])];
    if (v < 0) {
      if (!strict) break;
      // Padding fills the third and fourth, or only the fourth, place of the last quantum.
      size_t bad = i;
      if (in[i] == '=' && i % 4 >= 2 && in.size() - i <= 2) {
        bad = in.find_first_not_of('=', i);
        if (bad == std::string_view::npos) break;
      }
      return tiltara::Error("illegal base64 data at input byte " + std::to_string(bad));
    }
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits);
    }
  }
  return out;
}

}  // namespace vidaro::core

#endif  // VIDARO_CORE_BYTES_H_
