#ifndef VIDARO_CORE_HELPERS_H_
#define VIDARO_CORE_HELPERS_H_

// Small helpers the relay's modules share: clock ticks, random texts, text and list helpers.

#include <algorithm>
#include <cstdint>
#include "common/source_location.h"
#include <string>
#include <string_view>
#include <vector>

namespace vidaro::core {

// The current time in 90 kHz ticks, modulo 2^32.
uint32_t Now90000();
// The same for a given Unix time in nanoseconds (the clock arithmetic, testable).
uint32_t Ticks90000(int64_t unix_ns);

// n bytes from the system's secure random source; base 0 gives them raw, base 1..64 maps each to
// a character of "0-9a-zA-Z-_" (byte mod base). The process ends when the source fails.
std::string RandString(uint8_t n, uint8_t base);

// The text after the first `start`, up to the first `end` after it (or the rest); "" without
// `start`.
std::string Between(std::string_view s, std::string_view start, std::string_view end);
// The text before the first `sep`, or the whole text.
std::string Before(std::string_view s, std::string_view sep);
// The decimal value of the text, 0 when it is not a decimal integer.
int Atoi(std::string_view s);

template <class T, class U>
int Index(const std::vector<T>& list, const U& value) {
  auto it = std::find(list.begin(), list.end(), value);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}
template <class T, class U>
bool Contains(const std::vector<T>& list, const U& value) {
  return Index(list, value) >= 0;
}

// "file.cpp:42" of the given position (by default the caller's).
std::string Caller(tiltara::SourceLocation where = tiltara::SourceLocation::current());

// A broken invariant: throws std::logic_error naming the caller's position.
void Assert(bool condition, tiltara::SourceLocation where = tiltara::SourceLocation::current());

}  // namespace vidaro::core

#endif  // VIDARO_CORE_HELPERS_H_
