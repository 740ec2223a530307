// Format detection and the JPEG splitter fed in pieces of fuzzer-chosen sizes.
#include "fuzz_input.h"
#include "relay/pkg/magic/jpeg_splitter.h"
#include "relay/pkg/magic/magic.h"

// Detect gets at most the first kMagicSize bytes, while the splitter gets pieces of 1 to 256 bytes
// and is drained after each one, so a picture may span several pieces.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> all(data, size);
  vidaro::magic::Detect(all.first(std::min(size, vidaro::magic::kMagicSize)));
  if (auto at = vidaro::magic::FindJpeg(all)) fuzz::Check(*at + 4 <= size, "JPEG start inside");
  fuzz::Input in(data, size);
  vidaro::magic::JpegSplitter splitter(1 << 20);
  while (!in.Empty()) {
    // The added 1 keeps a zero byte from asking for an empty piece.
    splitter.Feed(in.Take(1 + in.Byte()));
    for (;;) {
      auto next = splitter.Next();
      if (!next.ok()) return 0;
      if (!*next) break;
      fuzz::Check((*next)->size() >= 4, "a picture has its markers");
    }
  }
  return 0;
}
