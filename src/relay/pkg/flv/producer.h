#ifndef VIDARO_PKG_FLV_PRODUCER_H_
#define VIDARO_PKG_FLV_PRODUCER_H_

// A producer of an FLV stream.

#include <memory>
#include <mutex>
#include <vector>

#include "relay/core/connection.h"
#include "relay/core/io.h"

namespace vidaro::core {
class ReadBuffer;
}

namespace vidaro::flv {

// An FLV stream: H.264/H.265 video and AAC audio, whole frames.
class Producer : public core::Connection, public core::FedProducer {
 public:
  // The track becomes the video or the audio receiver by the media's kind.
  Result<std::shared_ptr<core::Receiver>> GetTrack(const core::MediaPtr& media,
                                                   const core::CodecPtr& codec) override;
  // Takes the stream from its header on, one whole tag at a time; ends only with an error.
  Status Feed(core::Bytes bytes) override;

 private:
  friend Result<std::shared_ptr<Producer>> Open(std::shared_ptr<core::Reader> reader);
  explicit Producer(std::shared_ptr<core::ReadBuffer> rd);
  Status Probe();

  std::shared_ptr<core::ReadBuffer> rd_;
  std::vector<uint8_t> pending_;  // the header or tag not whole yet
  bool header_done_ = false;
  std::mutex mu_;  // the two receivers: a consumer may ask while Start runs
  std::shared_ptr<core::Receiver> video_, audio_;
};

// Reads the header and probes for the tracks (at most 5 s and 5 MiB; one read at most 10 s);
// the tags the probe read are read again by Start.
Result<std::shared_ptr<Producer>> Open(std::shared_ptr<core::Reader> reader);

}  // namespace vidaro::flv

#endif  // VIDARO_PKG_FLV_PRODUCER_H_
