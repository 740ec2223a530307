/*
 * Makes and reads JPEG pictures for tests through libjpeg-turbo. Pattern gives raw RGB pixels,
 * Jpeg compresses such pixels and Decode turns a JPEG back into them. Claiming takes a small
 * picture from the first two and rewrites the sides in its header.
 */
#ifndef TESTS_UNIT_RELAY_CODECS_JPEG_FIXTURE_H_
#define TESTS_UNIT_RELAY_CODECS_JPEG_FIXTURE_H_

#include <turbojpeg.h>

#include <cstdint>
#include <vector>

namespace vidaro::testing {

// An RGB picture with some detail (so its scan data is not tiny).
inline std::vector<uint8_t> Pattern(int w, int h) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  // A fixed seed makes the noise, and so the encoded bytes, the same on each run with the same
  // library.
  uint32_t seed = 12345;
  for (size_t i = 0; i < rgb.size(); i += 3) {
    seed = seed * 1103515245 + 12345;
    // i / 3 is the pixel number, counted row by row. Red grows to the right and green downwards;
    // blue is the noise.
    const size_t x = (i / 3) % w, y = (i / 3) / w;
    rgb[i] = static_cast<uint8_t>(x * 255 / w);
    rgb[i + 1] = static_cast<uint8_t>(y * 255 / h);
    rgb[i + 2] = static_cast<uint8_t>(seed >> 24);
  }
  return rgb;
}

// libjpeg-turbo's own encoding of an RGB picture.
inline std::vector<uint8_t> Jpeg(const std::vector<uint8_t>& rgb, int w, int h,
                                 int sub = TJSAMP_420, int quality = 90) {
  tjhandle tj = tjInitCompress();
  // Starting from null lets the library allocate the buffer. It has to be copied before tjFree
  // releases it.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, sub, quality, 0);
  std::vector<uint8_t> v(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return v;
}

// A failed decode leaves rgb empty, which is how a caller can tell.
struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

inline Decoded Decode(const std::vector<uint8_t>& jpeg) {
  Decoded d;
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.width, &d.height, &sub, &cs) == 0) {
    d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
    // A pitch of 0 means rows lie close together, width * 3 bytes apart, which matches the size
    // given to rgb.
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB,
                      0) != 0) {
      // Drops the sides and any pixels already written, so no partial picture gets out.
      d = {};
    }
  }
  tjDestroy(tj);
  return d;
}

// A small real picture whose frame header (SOF0) claims other sides: a decompression bomb
// when they are large.
inline std::vector<uint8_t> Claiming(int w, int h) {
  std::vector<uint8_t> j = Jpeg(Pattern(16, 16), 16, 16);
  // Starts behind the two-byte start marker. The bound keeps i + 8, the last byte written, inside
  // the data.
  for (size_t i = 2; i + 9 < j.size(); ++i) {
    if (j[i] == 0xFF && j[i + 1] == 0xC0) {
      // After the marker come 2 bytes of segment length and 1 of precision, then height and width,
      // high byte first: 8000 is 0x1F 0x40. Sides above 65535 lose their upper bits.
      j[i + 5] = static_cast<uint8_t>(h >> 8);
      j[i + 6] = static_cast<uint8_t>(h);
      j[i + 7] = static_cast<uint8_t>(w >> 8);
      j[i + 8] = static_cast<uint8_t>(w);
      break;
    }
  }
  return j;
}

}  // namespace vidaro::testing

#endif  // TESTS_UNIT_RELAY_CODECS_JPEG_FIXTURE_H_
