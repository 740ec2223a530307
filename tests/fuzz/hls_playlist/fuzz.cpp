// HLS playlists: the variant and the next segment after each segment the text names.
#include <string_view>

#include "fuzz_input.h"
#include "relay/pkg/hls/playlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vidaro::hls;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = VariantURI(text)) {
    fuzz::Check(!v->empty() && text.find(*v) != std::string_view::npos, "variant from the text");
  }
  // Following the segments one by one ends: each step moves past the one before.
  std::string last;
  for (size_t steps = 0; steps <= size; ++steps) {
    auto next = NextSegment(text, last);
    if (!next || *next == last) break;
    fuzz::Check(text.find(*next) != std::string_view::npos, "segment from the text");
    last = *next;
  }
  return 0;
}
