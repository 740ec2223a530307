// Small helpers: 90 kHz clock, random texts, text splitting, assertions.

#include "relay/core/helpers.h"

#include <openssl/rand.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vidaro::core {

// Provides the clock arithmetic, random texts, text cutting and assertions used across the relay.
// The text helpers return copies and answer unusable input with an empty text or 0, while a failed
// random source ends the process and a failed assertion throws.
uint32_t Ticks90000(int64_t unix_ns) {
  // ns * 90000 / 1e9 == ns * 9 / 100000; split so the product never overflows.
  const int64_t whole = unix_ns / 100000;
  const int64_t rest = unix_ns % 100000;
  // For 250000 ns, whole is 2 and rest is 50000: 18 + 4 = 22 ticks, the half tick dropped.
  const uint64_t ticks =
      static_cast<uint64_t>(whole) * 9u + static_cast<uint64_t>(rest * 9 / 100000);
  // The narrowing keeps the low 32 bits, so the count wraps about every 13.3 hours.
  return static_cast<uint32_t>(ticks);
}

uint32_t Now90000() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return Ticks90000(ns);
}

std::string RandString(uint8_t n, uint8_t base) {
  static constexpr std::string_view kSymbols =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1) {
    std::fputs("vidaro: secure random source failed\n", stderr);
    std::abort();
  }
  if (base == 0) return out;
  if (base > kSymbols.size()) base = static_cast<uint8_t>(kSymbols.size());
  // The cast matters where char is signed, as a negative index would result. With base 36, byte
  // 200 gives index 20, which is 'k'.
  for (auto& c : out) c = kSymbols[static_cast<uint8_t>(c) % base];
  return out;
}

std::string Between(std::string_view s, std::string_view start, std::string_view end) {
  auto i = s.find(start);
  if (i == std::string_view::npos) return {};
  s.remove_prefix(i + start.size());
  auto j = s.find(end);
  return std::string(j == std::string_view::npos ? s : s.substr(0, j));
}

std::string Before(std::string_view s, std::string_view sep) {
  auto i = s.find(sep);
  return std::string(i == std::string_view::npos ? s : s.substr(0, i));
}

int Atoi(std::string_view s) {
  // std::from_chars takes a minus sign but no plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text and overflow count as failures too: "12ab" gives 0, not 12.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

std::string Caller(tiltara::SourceLocation where) {
  std::string_view file = where.file_name();
  if (auto i = file.rfind('/'); i != std::string_view::npos) file.remove_prefix(i + 1);
  return std::string(file) + ":" + std::to_string(where.line());
}

void Assert(bool condition, tiltara::SourceLocation where) {
  if (!condition) throw std::logic_error(Caller(where));
}

}  // namespace vidaro::core
