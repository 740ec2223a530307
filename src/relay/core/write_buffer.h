#ifndef VIDARO_CORE_WRITE_BUFFER_H_
#define VIDARO_CORE_WRITE_BUFFER_H_

// Output held in memory until a destination attaches.

#include <condition_variable>
#include <mutex>
#include <vector>

#include "relay/core/io.h"

namespace vidaro::core {

// Holds output in memory until a destination attaches (WriteTo), then passes writes through.
// A producer writes from its task while WriteTo blocks the request's task until the output ends
// (a failed write or Close). Used for one destination.
class WriteBuffer : public Writer, public Closer {
 public:
  // Without a writer, output collects in memory.
  explicit WriteBuffer(Writer* writer = nullptr) : writer_(writer) {}

  IoResult Write(Bytes src) override;
  // Attaches `writer` (collected bytes go first); it must outlive WriteTo.
  void Reset(Writer* writer);
  // Reset(writer), then blocks until finished; returns the first write error, if any. The
  // destination is detached before returning: later writes fail and never reach it.
  IoResult WriteTo(Writer& writer);
  Status Close() override;

 private:
  enum State : uint8_t { kCollecting = 0, kAttached = 1, kFinished = 2 };
  void Finish();  // under mu_

  std::mutex mu_;
  std::condition_variable done_;
  std::vector<uint8_t> memory_;
  Writer* writer_;  // nullptr: memory_
  Status err_;
  State state_ = kCollecting;
  bool detached_ = false;
};

// Keeps only the first chunk written (a copy); every write answers 0 and EOF so that the writer
// stops after one picture.
class OnceBuffer : public Writer {
 public:
  IoResult Write(Bytes src) override;
  IoResult WriteTo(Writer& writer) const;
  const std::vector<uint8_t>& Buffer() const { return chunk_; }
  size_t Len() const { return chunk_.size(); }

 private:
  std::vector<uint8_t> chunk_;
  bool kept_ = false;
};

}  // namespace vidaro::core

#endif  // VIDARO_CORE_WRITE_BUFFER_H_
