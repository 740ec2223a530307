#ifndef VIDARO_PKG_MAGIC_PRODUCERS_H_
#define VIDARO_PKG_MAGIC_PRODUCERS_H_

// The producer for a bare byte stream, picked by its first bytes.

#include <memory>
#include <string>

#include "relay/core/connection.h"
#include "relay/core/io.h"
#include "relay/core/output.h"
#include "relay/core/write_buffer.h"
#include "relay/pkg/magic/jpeg_splitter.h"
#include "relay/pkg/mpjpeg/mpjpeg.h"

namespace vidaro::core {
class ReadBuffer;
}

namespace vidaro::magic {

// Picks the producer for a bare byte stream by its first bytes; the bytes looked at are read
// again by the producer. Closing the producer's transport closes `reader`.
Result<std::shared_ptr<core::Producer>> Open(std::shared_ptr<core::Reader> reader);

// A producer of one byte stream, parsed as it arrives (see core::FedProducer).
class StreamProducer : public core::Connection, public core::FedProducer {
 public:
  Result<std::shared_ptr<core::Receiver>> GetTrack(const core::MediaPtr& media,
                                                   const core::CodecPtr& codec) override {
    return Connection::GetTrack(media, codec);
  }

 protected:
  explicit StreamProducer(std::shared_ptr<core::ReadBuffer> rd);
  // The receiver of the only track, once a consumer asked for it.
  std::shared_ptr<core::Receiver> FirstReceiver() const;
};

// Whole JPEG pictures, one packet each.
class JpegProducer : public StreamProducer {
 public:
  explicit JpegProducer(std::shared_ptr<core::ReadBuffer> rd);
  Status Feed(core::Bytes bytes) override;

 private:
  JpegSplitter splitter_;
};

// Multipart JPEG ("--boundary", headers with Content-Length, body), one packet per part.
// Reads its byte stream in Start, or takes bytes pushed to Feed as they arrive (an upload).
class MultipartProducer : public StreamProducer {
 public:
  explicit MultipartProducer(std::shared_ptr<core::ReadBuffer> rd = nullptr);
  Status Ready() override;
  // Parses what arrived; each whole part goes to the track. An error ends the stream.
  Status Feed(core::Bytes bytes) override;

 private:
  mpjpeg::Reader reader_;
};

// Annex B H.264/H.265, one access unit per packet in length-prefixed form.
class AnnexBProducer : public StreamProducer {
 public:
  static Result<std::shared_ptr<AnnexBProducer>> Open(std::shared_ptr<core::ReadBuffer> rd);
  Status Feed(core::Bytes bytes) override;

 private:
  using StreamProducer::StreamProducer;
  std::vector<uint8_t> acc_;  // the unit not finished yet
  size_t searched_ = 0;       // bytes of acc_ already searched for the next frame start
};

// PCM/G.711 in a WAV file, 320 payload bytes per RTP packet.
class WavProducer : public StreamProducer {
 public:
  static Result<std::shared_ptr<WavProducer>> Open(std::shared_ptr<core::ReadBuffer> rd);
  Status Feed(core::Bytes bytes) override;

 private:
  using StreamProducer::StreamProducer;
  std::vector<uint8_t> acc_;  // less than one packet
  uint16_t seq_ = 0;
  uint32_t ts_ = 0;
};

// Keeps the first key frame of a video track (JPEG as it comes, H.264/H.265 key frames in
// Annex B form) for a single-picture answer. RTP tracks (JPEG, H.264, H.265) pass their
// depacketiser first; a key frame without its parameter sets gets those of the codec's fmtp.
class Keyframe : public core::Connection, public core::Consumer, public core::Output {
 public:
  Keyframe();
  Status AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                  const std::shared_ptr<core::Receiver>& track) override;
  Status Stop() override;
  // The codec name of the only sender, or "".
  std::string CodecName() const;
  // Each key picture is one chunk.
  void SetReady(std::function<void()> ready) override;
  bool Take(std::vector<core::Chunk>& out) override;
  // For a thread of its own: each key picture as one write until stopped or a write fails.
  core::IoResult WriteTo(core::Writer& w) { return core::WriteOutput(*this, w); }

 private:
  std::shared_ptr<core::ReadyRelay> ready_ = std::make_shared<core::ReadyRelay>();
  std::atomic<bool> stopped_{false};
  std::vector<core::PacketPtr> staged_;  // a conversion stage's pictures; the writer's only
};

}  // namespace vidaro::magic

#endif  // VIDARO_PKG_MAGIC_PRODUCERS_H_
