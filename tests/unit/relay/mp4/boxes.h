#ifndef TILTARA_TESTS_UNIT_RELAY_MP4_BOXES_H_
#define TILTARA_TESTS_UNIT_RELAY_MP4_BOXES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vidaro::mp4::testing {

inline uint32_t BE32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

struct Box {
  size_t at = 0;    // the header's first byte
  size_t size = 0;  // header included
};

// The box at a path of types below `b` ("moov/trak/mdia/hdlr"), when every size on the way is
// consistent. `skip` bytes of fields come before a container's children (stsd: 8).
inline std::optional<Box> Find(std::span<const uint8_t> b, std::string_view path,
                               size_t from = 0, size_t to = SIZE_MAX) {
  if (to > b.size()) to = b.size();
  const std::string_view head = path.substr(0, path.find('/'));
  for (size_t at = from; at + 8 <= to;) {
    const size_t size = BE32(b, at);
    if (size < 8 || size > to - at) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(&b[at + 4]), 4) == head) {
      if (head.size() == path.size()) return Box{at, size};
      const size_t skip = head == "stsd" ? 16 : 8;
      return Find(b, path.substr(head.size() + 1), at + skip, at + size);
    }
    at += size;
  }
  return std::nullopt;
}

// The top-level box types in order.
inline std::vector<std::string> TopTypes(std::span<const uint8_t> b) {
  std::vector<std::string> out;
  for (size_t at = 0; at + 8 <= b.size();) {
    const size_t size = BE32(b, at);
    if (size < 8 || size > b.size() - at) break;
    out.emplace_back(reinterpret_cast<const char*>(&b[at + 4]), 4);
    at += size;
  }
  return out;
}

}  // namespace vidaro::mp4::testing

#endif  // TILTARA_TESTS_UNIT_RELAY_MP4_BOXES_H_
