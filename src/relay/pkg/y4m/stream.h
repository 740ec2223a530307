#ifndef VIDARO_PKG_Y4M_STREAM_H_
#define VIDARO_PKG_Y4M_STREAM_H_

#include <memory>
#include <string>
#include <vector>

#include "relay/core/connection.h"
#include "relay/core/io.h"
#include "relay/core/write_buffer.h"

// YUV4MPEG2 as a consumer (raw frames out to one writer) and as a producer (raw frames in).
namespace vidaro::y4m {

class Consumer : public core::Connection, public core::Consumer {
 public:
  Consumer();
  ~Consumer() override;  // waits for the senders' handlers, which write through this object

  // Writes the stream header, then "FRAME\n" and the bytes of each frame.
  Status AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                  const std::shared_ptr<core::Receiver>& track) override;
  // Attaches `w` and blocks until a write fails or the consumer is stopped.
  core::IoResult WriteTo(core::Writer& w) { return wr_->WriteTo(w); }

 private:
  std::shared_ptr<core::WriteBuffer> wr_;
};

class Producer : public core::Connection, public core::Producer {
 public:
  Result<std::shared_ptr<core::Receiver>> GetTrack(const core::MediaPtr& media,
                                                   const core::CodecPtr& codec) override {
    return Connection::GetTrack(media, codec);
  }
  // Reads frames until the input ends; frames read while nobody listens are dropped.
  Status Start() override;

 private:
  friend Result<std::shared_ptr<Producer>> Open(std::shared_ptr<core::Reader> reader);
  explicit Producer(std::shared_ptr<core::Reader> rd);
  Status ReadFull(core::MutableBytes dst);

  std::shared_ptr<core::Reader> rd_;
  std::vector<uint8_t> buf_;  // read ahead of the header line
  size_t pos_ = 0;
};

// Reads the stream header: "y4m: unsupported format: " and the line for a colour space outside
// the table; a header line or frame size above 64 MiB is refused.
Result<std::shared_ptr<Producer>> Open(std::shared_ptr<core::Reader> reader);

}  // namespace vidaro::y4m

#endif  // VIDARO_PKG_Y4M_STREAM_H_
