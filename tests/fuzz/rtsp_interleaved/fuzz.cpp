// The read loop's input side fed in pieces of input-chosen sizes: messages, frames and
// resynchronisation never read out of bounds, and the reader never holds more than one item.
#include <cstdlib>

#include "relay/pkg/rtsp/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const vidaro::tcp::MessageLimits limits{2048, 4096};
  vidaro::rtsp::InterleavedReader reader(limits);
  reader.SetChannelLimit(data[0], static_cast<uint16_t>(data[1] * 16));
  size_t at = 2;
  while (at < size) {
    const size_t chunk = std::min<size_t>(size - at, 1 + data[at] % 64);
    reader.Push(vidaro::core::Bytes(data + at, chunk));
    at += chunk;
    for (;;) {
      auto item = reader.Next();
      if (!item) return 0;  // the connection would end here
      if (!*item) break;
      if (auto* f = std::get_if<vidaro::rtsp::Frame>(&**item); f && f->payload.size() > 0xFFFF) {
        std::abort();
      }
    }
    // Incomplete input stays within one message or frame plus the last piece.
    if (reader.Buffered() > limits.max_header_block + limits.max_body + 0x10000 + 64) std::abort();
  }
  return 0;
}
