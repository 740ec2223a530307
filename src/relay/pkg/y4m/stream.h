// YUV4MPEG2 as a consumer (raw frames out to one writer) and as a producer (raw frames in).
#ifndef VIDARO_PKG_Y4M_STREAM_H_
#define VIDARO_PKG_Y4M_STREAM_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/core/connection.h"
#include "relay/core/io.h"
#include "relay/core/output.h"

// YUV4MPEG2 as a consumer (raw frames out to one writer) and as a producer (raw frames in).
namespace vidaro::y4m {

class Consumer : public core::Connection, public core::Consumer, public core::Output {
 public:
  Consumer();

  // The stream header first, then "FRAME\n" and the bytes of each frame, for the connection's
  // one writer.
  Status AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                  const std::shared_ptr<core::Receiver>& track) override;
  Status Stop() override;
  void SetReady(std::function<void()> ready) override;
  bool Take(std::vector<core::Chunk>& out) override;
  // For a thread of its own: writes until a write fails or the consumer is stopped.
  core::IoResult WriteTo(core::Writer& w) { return core::WriteOutput(*this, w); }

 private:
  std::shared_ptr<core::ReadyRelay> ready_ = std::make_shared<core::ReadyRelay>();
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::string header_;  // under mu_: not yet taken
};

class Producer : public core::Connection, public core::FedProducer {
 public:
  Result<std::shared_ptr<core::Receiver>> GetTrack(const core::MediaPtr& media,
                                                   const core::CodecPtr& codec) override {
    return Connection::GetTrack(media, codec);
  }
  // One whole frame at a time; frames read while nobody listens are dropped.
  Status Feed(core::Bytes bytes) override;
  // What the header's read brought beyond the header line comes first.
  std::vector<uint8_t> TakeReadAhead() override;

 private:
  friend Result<std::shared_ptr<Producer>> Open(std::shared_ptr<core::Reader> reader);
  explicit Producer(std::shared_ptr<core::Reader> rd);

  std::shared_ptr<core::Reader> rd_;
  std::vector<uint8_t> buf_;  // read ahead of the header line, then the frame not whole yet
  size_t pos_ = 0;
  size_t frame_size_ = 0;
};

// Reads the stream header: "y4m: unsupported format: " and the line for a colour space outside
// the table; a header line or frame size above 64 MiB is refused.
Result<std::shared_ptr<Producer>> Open(std::shared_ptr<core::Reader> reader);

}  // namespace vidaro::y4m

#endif  // VIDARO_PKG_Y4M_STREAM_H_
