#ifndef VIDARO_PKG_MPEGTS_MPEGTS_H_
#define VIDARO_PKG_MPEGTS_MPEGTS_H_

// The MPEG transport stream reader.

#include <memory>
#include <vector>

#include "relay/core/connection.h"
#include "relay/core/io.h"

namespace vidaro::core {
class ReadBuffer;
}

namespace vidaro::mpegts {

class Demuxer;

// An MPEG transport stream read as the tracks its first seconds showed: H.264/H.265 access
// units (whole frames), AAC and Opus frames (RTP-numbered).
class Producer : public core::Connection, public core::FedProducer {
 public:
  Result<std::shared_ptr<core::Receiver>> GetTrack(const core::MediaPtr& media,
                                                   const core::CodecPtr& codec) override {
    return Connection::GetTrack(media, codec);
  }
  ~Producer() override;
  // Takes the stream from its start on, one whole packet at a time; ends only with an error.
  Status Feed(core::Bytes bytes) override;

 private:
  friend Result<std::shared_ptr<Producer>> Open(std::shared_ptr<core::Reader> reader);
  explicit Producer(std::shared_ptr<core::ReadBuffer> rd);
  Status Probe();

  std::shared_ptr<core::ReadBuffer> rd_;
  std::unique_ptr<Demuxer> demuxer_;
  std::vector<uint8_t> partial_;  // less than one packet
};

// Probes the stream for its tracks (at most 3 s and 5 MiB; one read at most 10 s); what the
// probe read is read again by Start.
Result<std::shared_ptr<Producer>> Open(std::shared_ptr<core::Reader> reader);

}  // namespace vidaro::mpegts

#endif  // VIDARO_PKG_MPEGTS_MPEGTS_H_
