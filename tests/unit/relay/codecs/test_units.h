#ifndef TILTARA_TESTS_UNIT_RELAY_CODECS_TEST_UNITS_H_
#define TILTARA_TESTS_UNIT_RELAY_CODECS_TEST_UNITS_H_

#include <cstdint>
#include <string_view>
#include <vector>

namespace codecs_test {

inline std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A unit of n bytes: the header byte(s), then a counting pattern.
inline std::vector<uint8_t> Unit(std::vector<uint8_t> header, size_t n) {
  std::vector<uint8_t> u = std::move(header);
  while (u.size() < n) u.push_back(static_cast<uint8_t>(u.size() * 7 + 1));
  u.resize(n);
  return u;
}

// x265 (642x362, Main) and x264 (1920x1080, High 4:4:4) parameter sets as ffmpeg writes them.
inline const std::vector<uint8_t> kX265VPS =
    FromHex("40010c01ffff0408000003009e0800000300003f959809");
inline const std::vector<uint8_t> kX265SPS = FromHex(
    "4201010408000003009e0800000300003f9000a2402e39e7cb2b349265780b7020200040000003004000000642");
inline const std::vector<uint8_t> kX264SPS =
    FromHex("67f40028919b280f0044fc4e0220000003002000000641e30632c0");
inline const std::vector<uint8_t> kX264PPS = FromHex("68ebe3c44844");

}  // namespace codecs_test

#endif  // TILTARA_TESTS_UNIT_RELAY_CODECS_TEST_UNITS_H_
