// The YUV4MPEG2 reader's parsing: header line (bounded), geometry, frames wrapped as pictures.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/pkg/y4m/y4m.h"

using namespace vidaro;

// Splits the input at its first newline: the header before it yields a frame size and a picture
// maker, the bytes behind it are cut into frames, and a result that breaks an expectation aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t eol = in.find('\n');
  if (eol == std::string_view::npos || eol > y4m::kMaxSize) return 0;
  const std::string fmtp = y4m::ParseHeader(in.substr(0, eol));
  const uint64_t frame = y4m::GetSize(fmtp);
  auto make = y4m::NewImage(fmtp);
  if (frame == 0 || frame > y4m::kMaxSize) {
    if (make) abort();
    return 0;
  }
  if (!make) abort();
  std::span<const uint8_t> rest(data + eol + 1, size - eol - 1);
  // The 6 bytes before each picture are skipped unread: with 6-byte frames, 30 bytes give two
  // pictures and leave 6.
  while (rest.size() >= 6 + frame) {
    auto img = make(rest.subspan(6, frame));
    if (!img) abort();
    const size_t need = static_cast<size_t>(img->y_stride) * img->height;
    if (img->y.size() != need) abort();
    (void)y4m::HasSameColor(*img);
    rest = rest.subspan(6 + frame);
  }
  // The leftover may still hold up to frame + 5 bytes, so a picture is wrong only when fewer than
  // frame remain.
  if (make(rest)) {
    if (rest.size() < frame) abort();
  }
  return 0;
}
