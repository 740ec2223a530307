#ifndef VIDARO_PKG_MJPEG_CONSUMER_H_
#define VIDARO_PKG_MJPEG_CONSUMER_H_

// The MJPEG consumer: a stream's JPEG pictures for its connection's writer.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "relay/core/connection.h"
#include "relay/core/io.h"
#include "relay/core/output.h"

namespace vidaro::mjpeg {

// Delivers a stream's JPEG pictures to its connection's one writer, one chunk per picture
// (bare, or as one multipart part). Pictures queued before the writer attaches are kept.
class Consumer : public core::Connection, public core::Consumer, public core::Output {
 public:
  Consumer();

  Status AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                  const std::shared_ptr<core::Receiver>& track) override;
  Status Stop() override;

  // Before streaming: each picture as one "multipart/x-mixed-replace" part.
  void SetMultipart() { multipart_ = true; }
  void SetReady(std::function<void()> ready) override;
  bool Take(std::vector<core::Chunk>& out) override;

  // For a thread of its own: writes what waits in one write, then each picture, until a write
  // fails or the consumer is stopped.
  core::IoResult WriteTo(core::Writer& w);

 private:
  struct Ready;
  std::shared_ptr<Ready> ready_;
  bool multipart_ = false;
  std::atomic<bool> stopped_{false};
  std::vector<core::PacketPtr> staged_;  // a conversion stage's pictures; the writer's only
};

}  // namespace vidaro::mjpeg

#endif  // VIDARO_PKG_MJPEG_CONSUMER_H_
