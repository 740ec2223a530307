// A request body handed from its connection to format detection on a worker, without blocking.
#ifndef VIDARO_MODULES_HTTP_BODY_PIPE_H_
#define VIDARO_MODULES_HTTP_BODY_PIPE_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "relay/core/io.h"

namespace vidaro::http {

// A request body handed from the connection's coroutine, which pushes what arrives, to format
// detection on a thread of the worker pool. Push never blocks: it says when the pipe holds
// enough, and `space` is called once the reader has taken it below that again.
class BodyPipe : public core::Reader, public core::Closer {
 public:
  static constexpr size_t kHigh = 4 * 1024 * 1024;

  explicit BodyPipe(std::function<void()> space) : space_(std::move(space)) {}

  // True while the pipe holds less than kHigh bytes.
  bool Push(core::Bytes bytes);
  // The body ended (end of stream) or broke off; the reader gets it after the bytes.
  void End(Status status);

  core::IoResult Read(core::MutableBytes dst) override;
  // The reader side stops: reads fail, pushes are dropped.
  Status Close() override;
  bool closed() const;
  bool full() const;
  // What was pushed and not read yet, for a reader that goes on elsewhere.
  std::vector<uint8_t> TakeQueued();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> chunks_;
  size_t front_at_ = 0;
  size_t queued_ = 0;
  bool ended_ = false;
  bool closed_ = false;
  bool full_ = false;
  Status end_;
  std::function<void()> space_;
};

}  // namespace vidaro::http

#endif  // VIDARO_MODULES_HTTP_BODY_PIPE_H_
