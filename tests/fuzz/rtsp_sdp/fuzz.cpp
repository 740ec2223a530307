// Session descriptions with their repairs: every outcome is medias or an error.
#include <cstdlib>
#include <string_view>

#include "relay/pkg/rtsp/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto medias = vidaro::rtsp::UnmarshalSDP(in);
  if (medias) {
    for (const auto& m : *medias) {
      if (!m || m->Direction.empty()) std::abort();
      for (const auto& c : m->Codecs) {
        if (!c) std::abort();
      }
      (void)m->String();
    }
  }
  return 0;
}
