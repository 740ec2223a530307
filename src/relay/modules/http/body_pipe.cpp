// The body pipe: pushed chunks, the high-water mark, and reads that wait for bytes.
#include "relay/modules/http/body_pipe.h"

#include <cstring>

namespace vidaro::http {

bool BodyPipe::Push(core::Bytes bytes) {
  std::lock_guard lock(mu_);
  // Dropped bytes still answer true, so a pusher does not pause for room in a pipe that takes
  // nothing more.
  if (closed_ || ended_) return true;
  chunks_.emplace_back(bytes.begin(), bytes.end());
  queued_ += bytes.size();
  cv_.notify_one();
  // The chunk is kept even when it crosses the mark; false asks the pusher to pause, not to send
  // it again.
  full_ = queued_ >= kHigh;
  return !full_;
}

void BodyPipe::End(Status status) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = true;
  // A clean end is stored as end of stream, so Read has an error to return once the chunks run
  // out.
  end_ = status.ok() ? Status(core::Eof()) : status;
  cv_.notify_one();
}

core::IoResult BodyPipe::Read(core::MutableBytes dst) {
  std::function<void()> wake;
  core::IoResult r;
  {
    std::unique_lock lock(mu_);
    // Closing wins over queued bytes, and queued bytes win over the end.
    cv_.wait(lock, [&] { return closed_ || !chunks_.empty() || ended_; });
    if (closed_) return {0, Error("api/stream: closed", ErrorKind::kClosed)};
    if (chunks_.empty()) return {0, end_};
    const std::vector<uint8_t>& front = chunks_.front();
    // Takes from one chunk at most, so a read may return less than is queued.
    r.n = std::min(dst.size(), front.size() - front_at_);
    std::memcpy(dst.data(), front.data() + front_at_, r.n);
    front_at_ += r.n;
    queued_ -= r.n;
    if (front_at_ == front.size()) {
      chunks_.pop_front();
      front_at_ = 0;
    }
    // Fires once per fall below the mark. The callback runs after the lock is released, so it may
    // call back into the pipe.
    if (full_ && queued_ < kHigh) {
      full_ = false;
      wake = space_;
    }
  }
  if (wake) wake();
  return r;
}

Status BodyPipe::Close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    chunks_.clear();
    queued_ = 0;
    wake = space_;
  }
  cv_.notify_all();
  if (wake) wake();  // a pusher that waits for room sees the end
  return {};
}

bool BodyPipe::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool BodyPipe::full() const {
  std::lock_guard lock(mu_);
  return full_;
}

std::vector<uint8_t> BodyPipe::TakeQueued() {
  std::vector<uint8_t> out;
  std::lock_guard lock(mu_);
  out.reserve(queued_);
  for (const std::vector<uint8_t>& c : chunks_) {
    // Only the first chunk can be partly read: with 30 bytes taken from chunks of 100 and 50, the
    // result has 120.
    out.insert(out.end(), c.begin() + static_cast<ptrdiff_t>(front_at_), c.end());
    front_at_ = 0;
  }
  chunks_.clear();
  queued_ = 0;
  full_ = false;
  return out;
}

}  // namespace vidaro::http
