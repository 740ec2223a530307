// YUV4MPEG2 headers and raw frames, whose geometry rides in the RAW codec's fmtp line.
#ifndef VIDARO_PKG_Y4M_Y4M_H_
#define VIDARO_PKG_Y4M_Y4M_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// YUV4MPEG2 headers and raw frames. A raw frame's codec ("RAW") carries its geometry in its
// fmtp line: "width=W;height=H;colorspace=C".
namespace vidaro::y4m {

// A header line or a frame needing more than this is refused.
inline constexpr size_t kMaxSize = size_t{64} << 20;

// The fmtp text of a stream header line (without its line feed).
std::string ParseHeader(std::string_view line);
// Bytes per frame of the fmtp's geometry; 0 for a colour space outside the table or a
// geometry without pixels. Sizes above kMaxSize are returned as they are for the caller to
// refuse.
uint64_t GetSize(std::string_view fmtp);

// One raw frame seen as a picture, without copying. Gray pictures have only `y`.
struct Image {
  enum class Sampling : uint8_t { kGray, k420, k422, k444 };
  Sampling sampling = Sampling::kGray;
  int width = 0, height = 0;
  std::span<const uint8_t> y, cb, cr;
  int y_stride = 0, c_stride = 0;
};

// Wraps one frame; none when the frame is shorter than the geometry needs.
using ImageMaker = std::function<std::optional<Image>(std::span<const uint8_t> frame)>;
// Empty for an unsupported colour space.
ImageMaker NewImage(std::string_view fmtp);
// Whether every byte of the first plane is the same (a blank picture).
bool HasSameColor(const Image& img);

}  // namespace vidaro::y4m

#endif  // VIDARO_PKG_Y4M_Y4M_H_
