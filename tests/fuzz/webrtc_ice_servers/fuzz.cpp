// ICE server lists from outside (a source option, a WebSocket offer): any text is refused or read.
#include <string_view>

#include "fuzz_input.h"
#include "relay/pkg/webrtc/medias.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto servers = vidaro::webrtc::UnmarshalICEServers({reinterpret_cast<const char*>(data), size});
  if (servers.ok()) {
    for (const auto& s : *servers) fuzz::Check(s.urls.size() <= size, "no more URLs than input");
  }
  return 0;
}
