// The multipart reader fed in pieces of fuzzer-chosen sizes.
#include "fuzz_input.h"
#include "relay/pkg/mpjpeg/mpjpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  vidaro::mpjpeg::Reader reader;
  while (!in.Empty()) {
    reader.Feed(in.Take(1 + in.Byte()));
    for (;;) {
      auto part = reader.Next();
      if (!part.ok()) return 0;
      if (!*part) break;
      (*part)->Header("Content-Type");
    }
  }
  return 0;
}
