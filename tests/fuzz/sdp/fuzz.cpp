// Session descriptions: what parses is written and parses again.
#include <string_view>

#include "fuzz_input.h"
#include "relay/core/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sd = vidaro::core::ParseSDP({reinterpret_cast<const char*>(data), size});
  if (sd.ok()) {
    auto again = vidaro::core::ParseSDP(vidaro::core::WriteSDP(*sd));
    fuzz::Check(again.ok() && again->medias.size() == sd->medias.size(), "written SDP parses");
  }
  return 0;
}
