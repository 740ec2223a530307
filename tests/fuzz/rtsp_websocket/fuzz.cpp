// The WebSocket client's incoming frames, in pieces and read buffers of input-chosen sizes.
#include <cstdlib>
#include <vector>

#include "relay/pkg/tcp/websocket/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vidaro::tcp::websocket::FrameReader reader;
  std::vector<uint8_t> out(1 + data[0] % 200);
  vidaro::core::Bytes in(data + 1, size - 1);
  while (!in.empty()) {
    const size_t before = in.size();
    auto n = reader.Read(in, out);
    if (!n) return 0;
    if (*n > out.size() || in.size() > before) std::abort();
  }
  // Writing is the other direction: a frame of this payload always has its full length.
  auto frame = vidaro::tcp::websocket::EncodeFrame(vidaro::core::Bytes(data, size), {1, 2, 3, 4});
  if (frame.size() < size + 6) std::abort();
  return 0;
}
