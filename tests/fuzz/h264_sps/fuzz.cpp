// H.264 sequence parameter sets: a decoded one always describes a picture, never a size
// that wrapped.
#include "fuzz_input.h"
#include "relay/pkg/h264/sps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto sps = vidaro::h264::DecodeSPS({data, size})) {
    const uint64_t coded_w = (uint64_t{sps->pic_width_in_mbs_minus_1} + 1) * 16;
    const uint64_t coded_h = (uint64_t{sps->pic_height_in_map_units_minus_1} + 1) * 16 *
                             (sps->frame_mbs_only_flag ? 1 : 2);
    fuzz::Check(sps->Width() > 0 && sps->Height() > 0, "a picture");
    fuzz::Check(sps->Width() <= coded_w && sps->Height() <= coded_h, "within the coded size");
  }
  return 0;
}
