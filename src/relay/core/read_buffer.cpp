// The look-ahead reader used for format detection.

#include "relay/core/read_buffer.h"

#include <algorithm>
#include <cstring>

namespace vidaro::core {

// Wraps a reader so that its first bytes can be examined and then read again. Peek records what it
// pulls through Read and rewinds; later reads serve the recording first and, once it runs out in
// replay mode, drop it and go straight to the wrapped reader. The mode in buffer_size_ and the
// position pos_ steer every Read, so they change together. A reader that is already a ReadBuffer
// is reused, which keeps one recording instead of nesting two.
std::shared_ptr<ReadBuffer> NewReadBuffer(std::shared_ptr<Reader> reader) {
  if (auto rb = std::dynamic_pointer_cast<ReadBuffer>(reader)) return rb;
  return std::make_shared<ReadBuffer>(std::move(reader));
}

IoResult ReadBuffer::Read(MutableBytes dst) {
  if (pos_ < buf_.size()) {
    const size_t n = std::min(dst.size(), buf_.size() - pos_);
    std::memcpy(dst.data(), buf_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  // The replay is used up, so the memory goes back and no later Reset can rewind to these bytes.
  if (buffer_size_ == kReplay) {
    buffer_size_ = 0;
    buf_.clear();
    buf_.shrink_to_fit();
    pos_ = 0;
  }
  if (buffer_size_ <= 0) return reader_->Read(dst);

  IoResult r = reader_->Read(dst);
  if (buf_.size() + r.n > static_cast<size_t>(buffer_size_)) {
    return {0, Error("probe reader overflow")};
  }
  buf_.insert(buf_.end(), dst.begin(), dst.begin() + static_cast<ptrdiff_t>(r.n));
  // The caller already has these bytes, so the position moves behind them.
  pos_ = buf_.size();
  return r;
}

Result<std::vector<uint8_t>> ReadBuffer::Peek(int n) {
  buffer_size_ = n;
  std::vector<uint8_t> out(static_cast<size_t>(std::max(n, 0)));
  size_t got = 0;
  while (got < out.size()) {
    IoResult r = Read(MutableBytes(out).subspan(got));
    got += r.n;
    // Enough bytes count as success even when the last read also reported an error.
    if (got >= out.size()) break;
    if (!r.status.ok()) return r.status.error();
    // A read that gives nothing without an error would otherwise loop forever.
    if (r.n == 0) return Error("unexpected EOF");
  }
  buffer_size_ = kReplay;
  pos_ = 0;
  return out;
}

void ReadBuffer::Reset() {
  buffer_size_ = kReplay;
  pos_ = 0;
}

int64_t ReadBuffer::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = static_cast<int64_t>(pos_); break;
    case 2: base = static_cast<int64_t>(buf_.size()); break;
    default: offset = 0; break;
  }
  const int64_t at = base + offset;
  if (at < 0) {
    buf_.clear();
    pos_ = 0;
  } else {
    // A target past the recording stops at its end: with 10 bytes recorded, 4 past the end gives
    // 10.
    pos_ = std::min(static_cast<size_t>(at), buf_.size());
  }
  return static_cast<int64_t>(pos_);
}

std::vector<uint8_t> ReadBuffer::TakeBuffered() {
  std::vector<uint8_t> out;
  if (pos_ < buf_.size()) out.assign(buf_.begin() + static_cast<ptrdiff_t>(pos_), buf_.end());
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = 0;
  buffer_size_ = 0;
  return out;
}

Status ReadBuffer::Close() {
  if (auto* c = dynamic_cast<Closer*>(reader_.get())) return c->Close();
  return {};
}

}  // namespace vidaro::core
