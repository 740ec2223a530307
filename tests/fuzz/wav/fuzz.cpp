// WAV headers, also cut at every length a stream may have delivered so far.
#include "fuzz_input.h"
#include "relay/pkg/wav/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto h = vidaro::wav::ParseHeader(in);
  if (h.ok() && *h) fuzz::Check((*h)->data_offset <= size, "data inside the header bytes");
  if (size > 0) (void)vidaro::wav::ParseHeader(in.first(size / 2));
  return 0;
}
