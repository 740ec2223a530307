// JPEG repair and the RTP re-encoding on any bytes: nothing read past the input.
#include <cstdint>
#include <cstdlib>

#include "relay/pkg/mjpeg/jpeg.h"

using namespace vidaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::vector<uint8_t> fixed = mjpeg::FixJPEG(in);
  std::vector<uint8_t> injected = mjpeg::InjectDHT(in);
  if (injected.size() != size && injected.size() != size + 432) abort();
  (void)mjpeg::Transcode(in);
  return 0;
}
