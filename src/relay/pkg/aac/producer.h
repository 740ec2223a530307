#ifndef VIDARO_PKG_AAC_PRODUCER_H_
#define VIDARO_PKG_AAC_PRODUCER_H_

// A producer of a raw ADTS (AAC) stream.

#include <memory>
#include <vector>

#include "relay/core/connection.h"
#include "relay/core/io.h"

namespace vidaro::core {
class ReadBuffer;
}

namespace vidaro::aac {

// A raw ADTS stream as one audio track of RFC 3640 payloads, one ADTS frame (header
// included) per packet.
class Producer : public core::Connection, public core::FedProducer {
 public:
  Result<std::shared_ptr<core::Receiver>> GetTrack(const core::MediaPtr& media,
                                                   const core::CodecPtr& codec) override {
    return Connection::GetTrack(media, codec);
  }
  // One whole ADTS frame at a time.
  Status Feed(core::Bytes bytes) override;

 private:
  friend Result<std::shared_ptr<Producer>> Open(std::shared_ptr<core::Reader> reader);
  explicit Producer(std::shared_ptr<core::ReadBuffer> rd);
  std::shared_ptr<core::ReadBuffer> rd_;
  std::vector<uint8_t> acc_;  // the frame not whole yet
};

// Reads the first header for the codec; the bytes looked at are read again by Start.
Result<std::shared_ptr<Producer>> Open(std::shared_ptr<core::Reader> reader);

}  // namespace vidaro::aac

#endif  // VIDARO_PKG_AAC_PRODUCER_H_
