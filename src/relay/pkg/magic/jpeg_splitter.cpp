// The JPEG picture splitter.

#include "relay/pkg/magic/jpeg_splitter.h"

#include <algorithm>
#include <cstring>

namespace vidaro::magic {

void JpegSplitter::Feed(std::span<const uint8_t> bytes) {
  // One erase per read, however many pictures or broken starts the last reads held.
  if (start_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(start_));
    pos_ -= start_;
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// Drops everything before `from` and looks for the next start of image.
void JpegSplitter::Resync(size_t from) {
  start_ = std::min(from, buf_.size());
  pos_ = start_;
  state_ = State::kSeekStart;
}

tiltara::Result<std::optional<std::vector<uint8_t>>> JpegSplitter::Next() {
  const size_t n = buf_.size();
  const uint8_t* b = buf_.data();
  for (;;) {
    if (state_ == State::kSeekStart) {
      size_t i = start_;
      while (i + 1 < n && !(b[i] == 0xFF && b[i + 1] == 0xD8)) ++i;
      if (i + 1 >= n) {
        // Keep a trailing FF: it may start the next picture.
        Resync(n > start_ && b[n - 1] == 0xFF ? n - 1 : n);
        return std::optional<std::vector<uint8_t>>();
      }
      start_ = i;
      pos_ = i + 2;
      state_ = State::kMarker;
    }
    if (pos_ - start_ > max_) {
      Resync(n);
      return tiltara::Error("mjpeg: picture larger than " + std::to_string(max_) + " bytes");
    }
    if (state_ == State::kMarker) {
      if (pos_ + 2 > n) return std::optional<std::vector<uint8_t>>();
      if (b[pos_] != 0xFF) {
        Resync(pos_);  // not a marker: broken picture, wait for the next one
        continue;
      }
      const uint8_t m = b[pos_ + 1];
      if (m == 0xFF) {  // fill byte
        ++pos_;
        continue;
      }
      if (m == 0xD9) {  // end of image
        const size_t end = pos_ + 2;
        std::vector<uint8_t> picture;
        if (start_ == 0 && end == n) {
          picture.swap(buf_);  // the usual case: the read held exactly this picture
          Resync(0);
        } else {
          picture.assign(b + start_, b + end);
          Resync(end);
        }
        return std::optional<std::vector<uint8_t>>(std::move(picture));
      }
      if (m == 0xD8) {  // a new picture began before this one ended
        Resync(pos_);
        continue;
      }
      if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
        pos_ += 2;
        continue;
      }
      if (pos_ + 4 > n) return std::optional<std::vector<uint8_t>>();
      const size_t len = (size_t{b[pos_ + 2]} << 8) | b[pos_ + 3];
      if (len < 2) {
        Resync(pos_);
        continue;
      }
      pos_ += 2 + len;
      if (m == 0xDA) state_ = State::kEntropy;
      continue;
    }
    // Entropy-coded data: FF 00 is a stuffed byte, FF D0..D7 a restart, FF FF fill; any other
    // FF xx is the next marker.
    if (pos_ > n) return std::optional<std::vector<uint8_t>>();  // segment still arriving
    const uint8_t* at = static_cast<const uint8_t*>(std::memchr(b + pos_, 0xFF, n - pos_));
    while (at) {
      size_t i = static_cast<size_t>(at - b);
      if (i + 1 >= n) {
        pos_ = i;
        return std::optional<std::vector<uint8_t>>();
      }
      const uint8_t m = b[i + 1];
      if (m != 0x00 && !(m >= 0xD0 && m <= 0xD7) && m != 0xFF) {
        pos_ = i;
        state_ = State::kMarker;
        break;
      }
      const size_t next = i + (m == 0xFF ? 1 : 2);
      at = next < n ? static_cast<const uint8_t*>(std::memchr(b + next, 0xFF, n - next)) : nullptr;
    }
    if (state_ == State::kEntropy) {
      pos_ = n;
      if (pos_ - start_ > max_) continue;
      return std::optional<std::vector<uint8_t>>();
    }
  }
}

}  // namespace vidaro::magic
