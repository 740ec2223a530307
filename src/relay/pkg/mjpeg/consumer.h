#ifndef VIDARO_PKG_MJPEG_CONSUMER_H_
#define VIDARO_PKG_MJPEG_CONSUMER_H_

#include <memory>

#include "relay/core/connection.h"
#include "relay/core/io.h"
#include "relay/core/write_buffer.h"

namespace vidaro::mjpeg {

// Delivers a stream's JPEG pictures to one writer, one write per picture. Output made before
// the writer attaches is held and sent first, in one write.
class Consumer : public core::Connection, public core::Consumer {
 public:
  Consumer();
  ~Consumer() override;  // waits for the senders' handlers, which write through this object

  Status AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                  const std::shared_ptr<core::Receiver>& track) override;
  // Attaches `w` and blocks until a write fails or the consumer is stopped.
  core::IoResult WriteTo(core::Writer& w) { return wr_->WriteTo(w); }

 private:
  std::shared_ptr<core::WriteBuffer> wr_;
};

}  // namespace vidaro::mjpeg

#endif  // VIDARO_PKG_MJPEG_CONSUMER_H_
