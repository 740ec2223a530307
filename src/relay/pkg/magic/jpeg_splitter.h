#ifndef VIDARO_PKG_MAGIC_JPEG_SPLITTER_H_
#define VIDARO_PKG_MAGIC_JPEG_SPLITTER_H_

// Whole JPEG pictures out of a byte stream.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"

namespace vidaro::magic {

// Cuts a byte stream of back-to-back JPEG pictures into whole pictures, by the pictures' own
// structure (marker segments, then entropy-coded data up to the end-of-image marker), so one
// picture is one result however the bytes arrive. Bytes between pictures are dropped.
class JpegSplitter {
 public:
  static constexpr size_t kMaxPicture = 32 << 20;

  explicit JpegSplitter(size_t max_picture = kMaxPicture) : max_(max_picture) {}

  // Appends bytes from the stream.
  void Feed(std::span<const uint8_t> bytes);

  // The next whole picture, nothing while more bytes are needed, or an error when a picture
  // grows past the limit (the stream cannot be trusted after that).
  tiltara::Result<std::optional<std::vector<uint8_t>>> Next();

  // Bytes held that belong to no finished picture yet.
  size_t Pending() const { return buf_.size() - start_; }

 private:
  enum class State { kSeekStart, kMarker, kEntropy };
  void Resync(size_t from);

  size_t max_;
  std::vector<uint8_t> buf_;
  // Bytes before start_ are consumed (dropped in one go by the next Feed); start_ is the
  // picture's FF D8 once found, pos_ the parse position, both indexes into buf_.
  size_t start_ = 0;
  size_t pos_ = 0;
  State state_ = State::kSeekStart;
};

}  // namespace vidaro::magic

#endif  // VIDARO_PKG_MAGIC_JPEG_SPLITTER_H_
