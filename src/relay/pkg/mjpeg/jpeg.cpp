// JPEG pictures through libjpeg-turbo: size checks, decoding, re-encoding and repair.

#include "relay/pkg/mjpeg/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "relay/pkg/mjpeg/rtp.h"

namespace vidaro::mjpeg {
namespace {

using tiltara::Error;
using tiltara::Result;

// Checks, decodes, re-encodes and patches JPEG pictures, and turns raw frames into JPEG, through
// the TurboJPEG C API. Each call creates its own handle, which this deleter releases on every way
// out. DecodeRgb checks the size in the header before it allocates pixels, and Transcode and
// FixJPEG decode through it. Encoder serves raw tracks: it builds an image from each packet,
// compresses it with EncodeImage and passes the result to the next handler.
struct TjDeleter {
  void operator()(void* h) const {
    if (h) tjDestroy(h);
  }
};
using Tj = std::unique_ptr<void, TjDeleter>;

Error TjError(const char* what, tjhandle h) {
  // The text is read from the handle, so this must run before the handle is destroyed or used for
  // another call.
  return Error(std::string("jpeg: ") + what + ": " + tjGetErrorStr2(h));
}

// Takes over the buffer the library allocated: it is released here on success and on failure, so
// callers must not touch it afterwards.
Result<std::vector<uint8_t>> Take(tjhandle h, unsigned char* out, unsigned long size, int rc) {
  if (rc != 0) {
    Error e = TjError("encode", h);
    tjFree(out);
    return e;
  }
  std::vector<uint8_t> v(out, out + size);
  tjFree(out);
  return v;
}

}  // namespace

namespace {

// CheckSize on a decoder the caller goes on to use.
Result<Size> CheckSizeWith(tjhandle h, std::span<const uint8_t> jpeg) {
  int w = 0, ht = 0, sub = 0, cs = 0;
  // The header only: the markers up to the scan, nothing of the picture itself.
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &ht, &sub, &cs) != 0) {
    return TjError("decode", h);
  }
  // Widened first, because two sides of 65535 give 4,294,836,225, more than a 32-bit int holds.
  const int64_t pixels = int64_t{w} * int64_t{ht};
  const std::string sides = std::to_string(w) + "x" + std::to_string(ht);
  if (w <= 0 || ht <= 0) return Error("jpeg: empty picture: " + sides);
  if (pixels > kMaxPixels) return Error("jpeg: picture too large: " + sides);
  // Refuses a few bytes that claim a huge picture before anyone allocates memory for it. The
  // division rounds down, so a picture just over the ratio still passes.
  if (pixels / kMaxPixelsPerByte > static_cast<int64_t>(jpeg.size())) {
    return Error("jpeg: " + sides + " picture in " + std::to_string(jpeg.size()) + " bytes");
  }
  return Size{w, ht};
}

}  // namespace

Result<Size> CheckSize(std::span<const uint8_t> jpeg) {
  Tj h(tjInitDecompress());
  if (!h) return Error("jpeg: no decoder");
  return CheckSizeWith(h.get(), jpeg);
}

Result<Rgb> DecodeRgb(std::span<const uint8_t> jpeg) {
  Tj h(tjInitDecompress());
  if (!h) return Error("jpeg: no decoder");
  // Must come before the allocation below, which takes three bytes per pixel: 6,220,800 for
  // 1920x1080.
  auto size = CheckSizeWith(h.get(), jpeg);
  if (!size) return size.error();
  const int w = size->width, ht = size->height;
  Rgb out{w, ht, std::vector<uint8_t>(static_cast<size_t>(w) * static_cast<size_t>(ht) * 3)};
  if (tjDecompress2(h.get(), jpeg.data(), jpeg.size(), out.pixels.data(), w, 0, ht, TJPF_RGB, 0) !=
      0) {
    return TjError("decode", h.get());
  }
  return out;
}

namespace {

Result<std::vector<uint8_t>> EncodeRgb(const uint8_t* pixels, int width, int pitch, int height) {
  Tj h(tjInitCompress());
  if (!h) return Error("jpeg: no encoder");
  // A null pointer and zero size make the library allocate the output itself; Take then frees it.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(h.get(), pixels, width, pitch, height, TJPF_RGB, &out, &size, TJSAMP_420,
                       kQuality, 0);
  return Take(h.get(), out, size, rc);
}

}  // namespace

Result<std::vector<uint8_t>> Transcode(std::span<const uint8_t> jpeg) {
  auto rgb = DecodeRgb(jpeg);
  if (!rgb) return rgb.error();
  // Sides must be whole 8-pixel units: the receiver rebuilds the size from w / 8 and h / 8.
  auto fit = [](int side) { return side > kMaxSide ? kMaxSide : side - side % 8; };
  // The picture is cropped about its centre, not scaled. If kMaxSide allows it, 1085x725 becomes
  // 1080x720 with x = 2 and y = 2, and the origin lies (2 * 1085 + 2) * 3 = 6516 bytes in.
  const int w = fit(rgb->width), h = fit(rgb->height);
  // Any side under 8 is rounded down to 0.
  if (w == 0 || h == 0) return Error("jpeg: picture too small for RTP");
  const int x = (rgb->width - w) / 2, y = (rgb->height - h) / 2;
  const uint8_t* origin = rgb->pixels.data() + (static_cast<size_t>(y) * rgb->width + x) * 3;
  // The pitch stays that of the full source row, so each step to the next row skips the cropped
  // margins.
  return EncodeRgb(origin, w, rgb->width * 3, h);
}

std::vector<uint8_t> InjectDHT(std::span<const uint8_t> jpeg) {
  std::vector<uint8_t> in(jpeg.begin(), jpeg.end());
  auto find = [&](uint8_t marker, size_t from) {
    for (size_t i = from; i + 1 < in.size(); ++i) {
      if (in[i] == 0xFF && in[i + 1] == marker) return i;
    }
    return in.size();
  };
  // find returns in.size() for "not found". A picture that already has a Huffman table is returned
  // unchanged.
  if (find(0xC4, 1) != in.size()) return in;
  const size_t sos = find(0xDA, 0);
  if (sos == in.size()) return in;
  std::vector<uint8_t> dht;
  MakeHuffmanHeaders(dht);
  // The tables go right before the start of scan, since a decoder needs them before the coded
  // data.
  in.insert(in.begin() + static_cast<ptrdiff_t>(sos), dht.begin(), dht.end());
  return in;
}

std::vector<uint8_t> FixJPEG(std::span<const uint8_t> jpeg) {
  std::vector<uint8_t> same(jpeg.begin(), jpeg.end());
  // Ten bytes are needed because the identifier below is read from bytes 6 to 9, after the start
  // marker, a segment marker and its length.
  if (jpeg.size() < 10 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return same;
  if (jpeg[2] == 0xFF && jpeg[3] == 0xDB) return same;
  const std::string_view kind(reinterpret_cast<const char*>(&jpeg[6]), 4);
  // Motion JPEG frames from AVI commonly leave out the Huffman tables, so adding them is enough
  // and the picture need not be re-encoded.
  if (kind == "AVI1") return InjectDHT(jpeg);
  if (kind == "JFIF" || kind == "Exif") return same;
  // Anything else is decoded and written anew. If either step fails the caller gets the input
  // back, so this function has no error result.
  auto rgb = DecodeRgb(jpeg);
  if (!rgb) return same;
  auto out = EncodeRgb(rgb->pixels.data(), rgb->width, rgb->width * 3, rgb->height);
  return out ? std::move(*out) : same;
}

Result<std::vector<uint8_t>> EncodeImage(const y4m::Image& img) {
  using S = y4m::Image::Sampling;
  Tj h(tjInitCompress());
  if (!h) return Error("jpeg: no encoder");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (img.sampling == S::kGray) {
    int rc = tjCompress2(h.get(), img.y.data(), img.width, img.y_stride, img.height, TJPF_GRAY,
                         &out, &size, TJSAMP_GRAY, kQuality, 0);
    return Take(h.get(), out, size, rc);
  }
  // Subsampled planes of odd sides carry a rounded-up column or row, as the encoder expects.
  const int w = img.width, ht = img.height;
  if (w == 0 || ht == 0) return Error("jpeg: empty picture");
  const unsigned char* planes[3] = {img.y.data(), img.cb.data(), img.cr.data()};
  int strides[3] = {img.y_stride, img.c_stride, img.c_stride};
  if (img.sampling == S::k420) {
    // 4:2:0 planes already have the output's chroma layout and are compressed directly, without a
    // detour through RGB.
    int rc = tjCompressFromYUVPlanes(h.get(), planes, w, strides, ht, TJSAMP_420, &out, &size,
                                     kQuality, 0);
    return Take(h.get(), out, size, rc);
  }
  // 4:2:2 and 4:4:4 are encoded with 4:2:0 chroma like every colour picture.
  Tj d(tjInitDecompress());
  if (!d) return Error("jpeg: no decoder");
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * static_cast<size_t>(ht) * 3);
  // Converts planes to RGB without any JPEG decoding, but the library wants a decompressor handle
  // for it, hence the second one.
  if (tjDecodeYUVPlanes(d.get(), planes, strides, img.sampling == S::k444 ? TJSAMP_444 : TJSAMP_422,
                        rgb.data(), w, 0, ht, TJPF_RGB, 0) != 0) {
    return TjError("convert", d.get());
  }
  return EncodeRgb(rgb.data(), w, w * 3, ht);
}

core::HandlerFunc Encoder(const core::Codec& codec, int skip, core::HandlerFunc next) {
  y4m::ImageMaker make = y4m::NewImage(codec.FmtpLine);
  if (!make) return {};
  // Held by pointer so that the const call can change it and copies of the handler share one
  // count.
  auto left = std::make_shared<int>(skip);
  return [make = std::move(make), left, next = std::move(next)](const core::PacketPtr& p) {
    auto img = make(p->Payload);
    if (!img) return;
    // Only blank pictures use up the allowance, and a picture between them does not restore it.
    // With a skip of 5, five blanks in all are dropped and a sixth goes out.
    if (*left > 0 && y4m::HasSameColor(*img)) {
      --*left;
      return;
    }
    auto jpeg = EncodeImage(*img);
    if (!jpeg) return;
    // The copy keeps the timestamp and other fields and leaves the source packet as it was.
    auto out = std::make_shared<core::Packet>(*p);
    out->Payload = std::move(*jpeg);
    next(out);
  };
}

}  // namespace vidaro::mjpeg
