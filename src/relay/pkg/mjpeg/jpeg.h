// JPEG repair and (re-)encoding, always baseline at quality 75 and 4:2:0 for colour pictures.
#ifndef VIDARO_PKG_MJPEG_JPEG_H_
#define VIDARO_PKG_MJPEG_JPEG_H_

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "relay/core/codec.h"
#include "relay/core/packet.h"
#include "relay/pkg/y4m/y4m.h"

// JPEG repair and (re-)encoding, always with the baseline encoder at quality 75 and 4:2:0
// chroma for colour pictures.
namespace vidaro::mjpeg {

inline constexpr int kQuality = 75;
// The largest side an RFC 2435 size field can carry.
inline constexpr int kMaxSide = 2040;

// The largest picture decoded anywhere (an 8K picture is 33 Mpixel).
inline constexpr int64_t kMaxPixels = int64_t{64} << 20;
// Even a picture of one flat colour takes a bit or more per 8x8 block with Huffman coding (some
// 300 pixels per byte at 4:2:0): a header that claims far more than its bytes can describe is a
// bomb, refused before memory is taken for it.
inline constexpr int64_t kMaxPixelsPerByte = 4096;

struct Size {
  int width = 0, height = 0;
};
// The sides a picture's header gives, checked before anything is decoded: no side of 0, at most
// kMaxPixels, and no more than kMaxPixelsPerByte for each byte of the picture. Every decoder of
// JPEG pictures goes through it.
tiltara::Result<Size> CheckSize(std::span<const uint8_t> jpeg);

struct Rgb {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // 3 bytes per pixel, rows without padding
};
// A whole JPEG decoded to RGB, once CheckSize has passed it.
tiltara::Result<Rgb> DecodeRgb(std::span<const uint8_t> jpeg);

// Decodes and encodes again at a size RFC 2435 can describe: sides above 2040 become 2040,
// others are cut down to a multiple of 8; the picture is cropped around its centre.
tiltara::Result<std::vector<uint8_t>> Transcode(std::span<const uint8_t> jpeg);
// Makes a single picture readable by ordinary decoders (AVI1 pictures without Huffman tables
// get the standard ones; unknown kinds are encoded again). Returns the input when in doubt.
std::vector<uint8_t> FixJPEG(std::span<const uint8_t> jpeg);
// Inserts the standard Huffman tables before the first SOS unless the picture has its own.
std::vector<uint8_t> InjectDHT(std::span<const uint8_t> jpeg);
// One raw picture as JPEG.
tiltara::Result<std::vector<uint8_t>> EncodeImage(const y4m::Image& img);

// Raw frames of `codec` to JPEG frames; up to `skip` blank pictures are dropped first. Empty
// when the codec's raw format is unknown.
core::HandlerFunc Encoder(const core::Codec& codec, int skip, core::HandlerFunc next);

}  // namespace vidaro::mjpeg

#endif  // VIDARO_PKG_MJPEG_JPEG_H_
