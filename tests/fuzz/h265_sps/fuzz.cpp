// H.265 sequence parameter sets: a decoded one always describes a picture, never a size
// that wrapped.
#include "fuzz_input.h"
#include "relay/pkg/h265/sps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto sps = vidaro::h265::DecodeSPS({data, size})) {
    fuzz::Check(sps->Width() > 0 && sps->Height() > 0, "a picture");
    fuzz::Check(sps->Width() <= sps->pic_width_in_luma_samples &&
                    sps->Height() <= sps->pic_height_in_luma_samples,
                "within the coded size");
  }
  return 0;
}
