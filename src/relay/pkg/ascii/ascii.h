// JPEG pictures as terminal text with ANSI escapes: one character per pixel.
#ifndef VIDARO_PKG_ASCII_ASCII_H_
#define VIDARO_PKG_ASCII_ASCII_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/io.h"

// JPEG pictures as terminal text with ANSI escapes: one character per pixel.
namespace vidaro::ascii {

// Pictures with more pixels than this are refused: no terminal shows them.
inline constexpr int64_t kMaxPixels = int64_t{8} << 20;

// The index of the nearest of the first n xterm palette entries.
int xterm256color(uint8_t r, uint8_t g, uint8_t b, int n);

class Writer : public core::Writer {
 public:
  // color/back: "" none, "8", "256", "rgb", or an SGR value written once. text: one byte for
  // every pixel, "" the default ramp, "block" the block ramp, else the ramp itself.
  Writer(core::Writer& out, std::string_view color, std::string_view back, std::string_view text);
  Writer(const Writer&) = delete;  // its colour functions point back at it
  Writer& operator=(const Writer&) = delete;

  // One JPEG picture; a decoding error is returned and nothing is written.
  core::IoResult Write(core::Bytes picture) override;

 private:
  using ColorFunc = std::function<void(uint8_t r, uint8_t g, uint8_t b)>;
  ColorFunc MakeColor(std::string_view mode, bool back);
  void Escape(const std::string& esc);

  core::Writer& wr_;
  std::string buf_;
  size_t pre_ = 0;
  std::string esc_;
  ColorFunc color_;
  std::vector<std::string> ramp_;
  float k_ = 0;
};

// The same as NewWriter: writes the clear-screen sequence at once.
inline Writer NewWriter(core::Writer& out, std::string_view color, std::string_view back,
                        std::string_view text) {
  return Writer(out, color, back, text);
}

}  // namespace vidaro::ascii

#endif  // VIDARO_PKG_ASCII_ASCII_H_
