/*
 * Joins the byte vectors of a braced list into one new vector, copying them in list order; an
 * empty list gives an empty vector.
 */
#ifndef TILTARA_TESTS_SUPPORT_BYTES_H_
#define TILTARA_TESTS_SUPPORT_BYTES_H_

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tiltara::testing {

// The parts one after another.
inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tiltara::testing

#endif  // TILTARA_TESTS_SUPPORT_BYTES_H_
