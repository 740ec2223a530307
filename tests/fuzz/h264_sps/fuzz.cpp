// H.264 sequence parameter sets.
#include "fuzz_input.h"
#include "relay/pkg/h264/sps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto sps = vidaro::h264::DecodeSPS({data, size})) {
    volatile uint32_t area = uint32_t{sps->Width()} * sps->Height();
    (void)area;
  }
  return 0;
}
