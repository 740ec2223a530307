// H.265 sequence parameter sets.
#include "fuzz_input.h"
#include "relay/pkg/h265/sps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto sps = vidaro::h265::DecodeSPS({data, size})) {
    volatile uint32_t area = uint32_t{sps->Width()} * sps->Height();
    (void)area;
  }
  return 0;
}
