// Coverage for libFuzzer from code built by GCC with -fsanitize-coverage=trace-pc,trace-cmp.
// Each instrumented block calls __sanitizer_cov_trace_pc; the call's return address (one per
// block) picks an 8-bit counter in the section libFuzzer reads as extra counters, so a block
// reached for the first time, or a new number of times, makes an input interesting. The
// compare hooks are libFuzzer's own, except the floating-point ones, which it lacks.
#include <cstddef>
#include <cstdint>

namespace {
constexpr size_t kCounterBits = 16;
}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"),
               used)) uint8_t tiltara_block_counters[size_t{1} << kCounterBits];

__attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const auto slot = (uint64_t{pc} * 0x9E3779B97F4A7C15ull) >> (64 - kCounterBits);
  uint8_t& c = tiltara_block_counters[slot];
  if (c != 0xFF) ++c;
}

void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
