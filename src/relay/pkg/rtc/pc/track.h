#ifndef VIDARO_PKG_RTC_PC_TRACK_H_
#define VIDARO_PKG_RTC_PC_TRACK_H_

// Tracks of a peer connection: local tracks that the stack binds to a sender once the
// session is negotiated, and remote tracks that it makes when a source's first packet comes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "relay/pkg/rtc/pc/media_engine.h"
#include "relay/pkg/rtc/rtp/rtp.h"

namespace vidaro::rtc {

// Where a bound local track writes: whole RTP packets, protected and sent on the selected pair.
// Any thread. Before the connection is up, packets are dropped without error.
class RtpWriteStream {
 public:
  virtual ~RtpWriteStream() = default;
  virtual tiltara::Status WriteRtp(const rtp::Header& header, std::span<const uint8_t> payload) = 0;
  virtual tiltara::Status Write(std::span<const uint8_t> packet) = 0;
};

struct TrackBindContext {
  std::string id;  // the sender's
  uint32_t ssrc = 0;
  std::vector<CodecParameters> codecs;  // negotiated, in preference order
  std::shared_ptr<RtpWriteStream> write_stream;
};

// A track this side sends. Bind and Unbind are called without any lock of the stack held.
class TrackLocal {
 public:
  virtual ~TrackLocal() = default;
  virtual tiltara::Result<CodecParameters> Bind(const TrackBindContext& context) = 0;
  virtual tiltara::Status Unbind(const TrackBindContext& context) = 0;
  virtual std::string ID() const = 0;
  virtual std::string RID() const { return {}; }
  virtual std::string StreamID() const = 0;
  virtual MediaKind Kind() const = 0;
};

// A local track fed whole RTP packets: each gets the bound SSRC and the negotiated payload
// type of its codec; sequence numbers and timestamps are kept.
class StaticRtpTrack : public TrackLocal {
 public:
  StaticRtpTrack(CodecParameters codec, std::string id, std::string stream_id, MediaKind kind)
      : codec_(std::move(codec)),
        id_(std::move(id)),
        stream_id_(std::move(stream_id)),
        kind_(kind) {}
  tiltara::Result<CodecParameters> Bind(const TrackBindContext& context) override;
  tiltara::Status Unbind(const TrackBindContext& context) override;
  std::string ID() const override { return id_; }
  std::string StreamID() const override { return stream_id_; }
  MediaKind Kind() const override { return kind_; }
  // Nothing happens while unbound.
  tiltara::Status WriteRtp(std::span<const uint8_t> packet);
  bool bound() const;

 private:
  CodecParameters codec_;
  std::string id_, stream_id_;
  MediaKind kind_;
  mutable std::mutex mu_;
  std::shared_ptr<RtpWriteStream> writer_;
  uint32_t ssrc_ = 0;
  uint8_t payload_type_ = 0;
};

// A source the remote sends. Packets wait in a bounded queue (the oldest give way) until read,
// or go straight to a handler set with OnPacket, on the connection's strand.
class RemoteTrack {
 public:
  static constexpr size_t kMaxQueued = 512;
  RemoteTrack(MediaKind kind, uint32_t ssrc, CodecParameters codec, std::string id,
              std::string stream_id)
      : kind_(kind),
        ssrc_(ssrc),
        codec_(std::move(codec)),
        id_(std::move(id)),
        stream_id_(std::move(stream_id)) {}

  MediaKind Kind() const { return kind_; }
  uint32_t Ssrc() const { return ssrc_; }
  uint8_t PayloadType() const { return codec_.payload_type; }
  const CodecParameters& Codec() const { return codec_; }
  const std::string& ID() const { return id_; }
  const std::string& StreamID() const { return stream_id_; }

  // One whole RTP packet into dst (cut to its size), waiting at most `timeout`; kClosed once
  // the connection has closed, kTimeout when nothing came. Blocks: never on an I/O thread.
  tiltara::Result<size_t> Read(std::span<uint8_t> dst,
                               std::chrono::milliseconds timeout = std::chrono::hours(24));
  // Packets as they come; the queue is emptied into it first.
  void OnPacket(std::function<void(std::span<const uint8_t>)> fn);
  uint64_t dropped() const;

  // The stack's side.
  void Push(std::span<const uint8_t> packet);
  void Close();

 private:
  const MediaKind kind_;
  const uint32_t ssrc_;
  const CodecParameters codec_;
  const std::string id_, stream_id_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  std::function<void(std::span<const uint8_t>)> handler_;
  bool closed_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_PC_TRACK_H_
