// Annex B and AVCC walks over arbitrary bytes.
#include <vector>

#include "fuzz_input.h"
#include "relay/pkg/h264/annexb/annexb.h"
#include "relay/pkg/h264/h264.h"
#include "relay/pkg/h265/h265.h"

using namespace vidaro;

// Encodes the input to AVCC and checks that output's length framing, then runs the in-place
// repairs, keyframe tests and codec readers over the raw bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const std::vector<uint8_t> avcc = annexb::EncodeToAVCC(in);
  fuzz::Check(annexb::DecodeAVCCCopy(avcc).size() == avcc.size(), "decode keeps the size");
  size_t units = 0, bytes = 0;
  annexb::WalkAVCC(avcc, [&](std::span<const uint8_t> u) {
    ++units;
    // Each unit has a 4-byte length in front: units of 5 and 3 bytes must account for 16.
    bytes += 4 + u.size();
    return true;
  });
  fuzz::Check(bytes == avcc.size(), "encoded units fill the output");
  const ptrdiff_t at = annexb::IndexFrame(in);
  fuzz::Check(at == -1 || (at >= 10 && static_cast<size_t>(at) + 4 < size), "frame index inside");
  // The next two calls edit their buffer, and libFuzzer's input must stay unmodified.
  std::vector<uint8_t> copy(in.begin(), in.end());
  annexb::FixAnnexBInAVCC(copy);
  annexb::DecodeAVCC(copy);
  // The same bytes taken as AVCC.
  h264::IsKeyframe(in);
  h265::IsKeyframe(in);
  h264::AVCCToCodec(in);
  h265::AVCCToCodec(in);
  h264::AVCCToCodec(avcc);
  h265::AVCCToCodec(avcc);
  return 0;
}
