#ifndef TESTS_UNIT_RELAY_PKG_JPEG_TEST_DATA_H_
#define TESTS_UNIT_RELAY_PKG_JPEG_TEST_DATA_H_

#include <cstdint>
#include <vector>

namespace vidaro::testing {

// A structurally valid JPEG: an APP1 segment whose body holds FF D9 FF D8 (as an embedded
// thumbnail would), a quantisation table, a scan header, then entropy data with stuffed bytes
// and restart markers, and the end-of-image marker. `seed` varies the entropy bytes.
inline std::vector<uint8_t> FakeJpeg(uint8_t seed, size_t entropy = 64) {
  std::vector<uint8_t> j = {0xFF, 0xD8};
  j.insert(j.end(), {0xFF, 0xE1, 0x00, 0x08, 0xFF, 0xD9, 0xFF, 0xD8, 0x00, 0x00});
  j.insert(j.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
  for (int i = 0; i < 64; ++i) j.push_back(static_cast<uint8_t>(i + 1));
  j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
  for (size_t i = 0; i < entropy; ++i) {
    j.push_back(static_cast<uint8_t>(seed + i));
    if (i % 16 == 3) j.insert(j.end(), {0xFF, 0x00});
    if (i % 32 == 31) j.insert(j.end(), {0xFF, static_cast<uint8_t>(0xD0 + (i / 32) % 8)});
  }
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

}  // namespace vidaro::testing

#endif  // TESTS_UNIT_RELAY_PKG_JPEG_TEST_DATA_H_
