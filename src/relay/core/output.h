#ifndef VIDARO_CORE_OUTPUT_H_
#define VIDARO_CORE_OUTPUT_H_

// What a connection writes: chunks around shared payloads, and its writer's interface.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/core/io.h"
#include "relay/core/packet.h"

namespace vidaro::core {

// One piece a connection writes: framing text before and after a shared payload, so that a
// picture goes out without being copied. A chunk is one message on a WebSocket.
struct Chunk {
  std::string head;
  PacketPtr payload;  // may be null
  std::string tail;
  size_t size() const { return head.size() + (payload ? payload->Payload.size() : 0) + tail.size(); }
  void AppendTo(std::vector<uint8_t>& out) const;
};

// What a streaming consumer offers its connection's one writer: the writer takes chunks when
// told they are ready, in order, and the consumer never waits for it.
class Output {
 public:
  virtual ~Output() = default;
  // `ready` runs (on any thread; it must not block) when chunks wait or the output has ended.
  // Set once; what was queued before is kept for the first Take.
  virtual void SetReady(std::function<void()> ready) = 0;
  // Appends what waits to `out`; false once the output is over.
  virtual bool Take(std::vector<Chunk>& out) = 0;
};

// An output's wake-up that can be set after the senders that fire it exist; they hold it,
// not the consumer, so a late firing finds it alive.
class ReadyRelay {
 public:
  void Set(std::function<void()> ready);
  void Fire();

 private:
  std::mutex mu_;
  std::shared_ptr<const std::function<void()>> ready_;
  bool fired_ = false;  // fired before Set: Set fires at once
};

// Drains an output into a blocking writer on the calling thread (not an I/O thread): what waits
// in one write, then each Take's chunks in one write, until the output ends or a write fails.
IoResult WriteOutput(Output& out, Writer& w);

}  // namespace vidaro::core

#endif  // VIDARO_CORE_OUTPUT_H_
