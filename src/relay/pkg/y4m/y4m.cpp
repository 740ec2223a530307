// YUV4MPEG2 headers and the pictures of their frames.

#include "relay/pkg/y4m/y4m.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace vidaro::y4m {
namespace {

// The text after `key` up to the next ';' (or the end); "" without the key.
std::string_view Between(std::string_view s, std::string_view key) {
  size_t at = s.find(key);
  if (at == std::string_view::npos) return {};
  s.remove_prefix(at + key.size());
  return s.substr(0, s.find(';'));
}

// Only text that is wholly a decimal number counts: "640" gives 640, while "", "640x" and a value
// past 64 bits give 0, which Read treats as no picture.
int64_t Number(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

struct Geometry {
  int64_t w = 0, h = 0;
  // A view into the fmtp text given to Read, so a Geometry must not outlive that text.
  std::string_view colorspace;
};

Geometry Read(std::string_view fmtp) {
  Geometry g{Number(Between(fmtp, "width=")), Number(Between(fmtp, "height=")),
             Between(fmtp, "colorspace=")};
  // Out-of-range sizes count as no picture; 2^20 keeps every product below in 64 bits.
  if (g.w <= 0 || g.h <= 0 || g.w > (1 << 20) || g.h > (1 << 20)) g.w = g.h = 0;
  return g;
}

// Subsampled planes cover odd sides with a rounded-up row or column, as every writer lays
// them out.
struct Planes {
  uint64_t luma = 0, chroma = 0;  // bytes of Y, and of Cb and of Cr each
  int64_t chroma_width = 0;
  bool gray = false;
};

// Sizes assume one byte per sample. For 5x3, 420jpeg gives 15 bytes of luma and 3 * 2 = 6 for each
// chroma plane, 27 in all; 422 halves only the width, so each chroma plane takes 3 * 3 = 9. A 0x0
// geometry gives zero sizes rather than nullopt, so callers have to test the size as well.
std::optional<Planes> Layout(const Geometry& g) {
  const uint64_t w = static_cast<uint64_t>(g.w), h = static_cast<uint64_t>(g.h);
  const uint64_t half_w = (w + 1) / 2, half_h = (h + 1) / 2;
  if (g.colorspace == "420jpeg" || g.colorspace == "420mpeg2")
    return Planes{w * h, half_w * half_h, static_cast<int64_t>(half_w)};
  if (g.colorspace == "422") return Planes{w * h, half_w * h, static_cast<int64_t>(half_w)};
  if (g.colorspace == "444") return Planes{w * h, w * h, g.w};
  if (g.colorspace == "mono") return Planes{w * h, 0, 0, true};
  return std::nullopt;
}

}  // namespace

std::string ParseHeader(std::string_view line) {
  std::string fmtp;
  while (!line.empty()) {
    size_t sp = line.find(' ');
    std::string_view tok = line.substr(0, sp);
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    // Doubled blanks yield empty tokens; they must be skipped before tok[0] is read.
    if (tok.empty()) continue;
    std::string_view value = tok.substr(1);
    switch (tok[0]) {
      case 'W':
        // Assigns where H and C append, so W has to precede them in the line. "W640 H480 C422"
        // becomes "width=640;height=480;colorspace=422".
        fmtp = "width=" + std::string(value);
        break;
      case 'H':
        fmtp += ";height=" + std::string(value);
        break;
      case 'C':
        fmtp += ";colorspace=" + std::string(value);
        break;
      default:
        break;
    }
  }
  return fmtp;
}

uint64_t GetSize(std::string_view fmtp) {
  auto p = Layout(Read(fmtp));
  return p ? p->luma + 2 * p->chroma : 0;
}

ImageMaker NewImage(std::string_view fmtp) {
  Geometry g = Read(fmtp);
  auto planes = Layout(g);
  const uint64_t size = GetSize(fmtp);
  // The empty maker returned here tests false; calling it would throw std::bad_function_call, so
  // callers check it first.
  if (!planes || size == 0 || size > kMaxSize) return {};
  Image tmpl;
  tmpl.width = static_cast<int>(g.w);
  tmpl.height = static_cast<int>(g.h);
  tmpl.y_stride = tmpl.width;
  tmpl.c_stride = static_cast<int>(planes->chroma_width);
  if (planes->gray) {
    tmpl.sampling = Image::Sampling::kGray;
  } else if (g.colorspace == "444") {
    tmpl.sampling = Image::Sampling::k444;
  } else if (g.colorspace == "422") {
    tmpl.sampling = Image::Sampling::k422;
  } else {
    tmpl.sampling = Image::Sampling::k420;
  }
  const size_t luma = planes->luma, chroma = planes->chroma;
  // Captures by value, so the maker may outlive `fmtp`. The pictures it returns only point into
  // `frame`, whose bytes must stay alive while they are used; bytes past `size` are ignored.
  return [tmpl, luma, chroma, size](std::span<const uint8_t> frame) -> std::optional<Image> {
    if (frame.size() < size) return std::nullopt;
    Image img = tmpl;
    img.y = frame.first(luma);
    if (img.sampling != Image::Sampling::kGray) {
      img.cb = frame.subspan(luma, chroma);
      img.cr = frame.subspan(luma + chroma, chroma);
    }
    return img;
  };
}

// Chroma is not looked at, so even brightness with varying colour still counts as the same.
bool HasSameColor(const Image& img) {
  if (img.y.empty()) return true;
  const uint8_t first = img.y[0];
  return std::all_of(img.y.begin(), img.y.end(), [first](uint8_t c) { return c == first; });
}

}  // namespace vidaro::y4m
