#ifndef VIDARO_CORE_READ_BUFFER_H_
#define VIDARO_CORE_READ_BUFFER_H_

// A reader that looks ahead and replays what it saw.

#include <memory>
#include <vector>

#include "relay/core/io.h"

namespace vidaro::core {

// A reader that can look ahead and replay what it looked at (format detection). One task at a
// time. buffer_size: 0 = pass-through, > 0 = recording up to that many bytes, -1 = replaying.
class ReadBuffer : public Reader, public Closer {
 public:
  static constexpr int kReplay = -1;

  explicit ReadBuffer(std::shared_ptr<Reader> reader) : reader_(std::move(reader)) {}

  IoResult Read(MutableBytes dst) override;
  // Reads exactly n bytes (recorded), then replays them from the start on the next reads.
  Result<std::vector<uint8_t>> Peek(int n);
  // Replays the recorded bytes from the start.
  void Reset();
  // whence 0: from start, 1: from position, 2: from end of the recorded bytes.
  int64_t Seek(int64_t offset, int whence);
  Status Close() override;
  // The recorded bytes not read yet, for a reader that goes on elsewhere; the buffer passes
  // reads through from then on.
  std::vector<uint8_t> TakeBuffered();

  int buffer_size() const { return buffer_size_; }
  void set_buffer_size(int n) { buffer_size_ = n; }

 private:
  std::shared_ptr<Reader> reader_;
  int buffer_size_ = 0;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

// The reader itself when it already is a ReadBuffer, else a pass-through one around it.
std::shared_ptr<ReadBuffer> NewReadBuffer(std::shared_ptr<Reader> reader);

}  // namespace vidaro::core

#endif  // VIDARO_CORE_READ_BUFFER_H_
