#ifndef TILTARA_TESTS_FUZZ_FUZZ_INPUT_H_
#define TILTARA_TESTS_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace fuzz {

// Takes a fuzzer's bytes apart front to back; past the end every read gives zeros/empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(data, size) {}
  bool Empty() const { return rest_.empty(); }
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    const uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  uint16_t U16() { return static_cast<uint16_t>((Byte() << 8) | Byte()); }
  std::span<const uint8_t> Take(size_t n) {
    n = n < rest_.size() ? n : rest_.size();
    auto v = rest_.first(n);
    rest_ = rest_.subspan(n);
    return v;
  }
  std::span<const uint8_t> Rest() { return Take(rest_.size()); }

 private:
  std::span<const uint8_t> rest_;
};

// A broken property: report it as a crash, so the input is kept.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

}  // namespace fuzz

#endif  // TILTARA_TESTS_FUZZ_FUZZ_INPUT_H_
