#include "relay/pkg/rtsp/packet_writer.h"

#include <cstring>

namespace vidaro::rtsp {

InterleavedWriter::InterleavedWriter(bool video, uint8_t channel, uint8_t payload_type,
                                     FlushFunc flush, std::atomic<int64_t>* sent)
    : video_(video),
      channel_(channel),
      payload_type_(payload_type),
      flush_(std::move(flush)),
      sent_(sent),
      buf_(video ? kVideoBuffer : kAudioBuffer) {}

void InterleavedWriter::Flush() {
  if (used_ == 0) return;
  Status s = flush_(core::Bytes(buf_.data(), used_));
  if (s.ok() && sent_ != nullptr) *sent_ += static_cast<int64_t>(used_);
  used_ = 0;
}

void InterleavedWriter::Write(const core::Packet& p, bool play_ok) {
  const size_t n = p.Payload.size();
  // Cut by the packetiser upstream when it can be; what still does not fit is never framed.
  if (n > kMaxPayload) {
    dropped_++;
    return;
  }
  const bool frame_end = p.Marker || !video_;
  if (buf_.size() < used_ + n + 16) {
    if (buf_.size() >= kMaxBuffer) {
      Flush();
    } else {
      // Doubled as often as this packet needs (once is too little for a long audio frame in
      // a 2 KiB buffer, which would be lost).
      size_t size = buf_.size();
      while (size < used_ + n + 16 && size < kMaxBuffer) size *= 2;
      buf_.resize(size);
    }
  }
  if (buf_.size() < used_ + n + 16) {
    dropped_++;
    return;
  }
  uint8_t* b = buf_.data() + used_;
  const size_t length = n + 12;
  b[0] = '$';
  b[1] = channel_;
  b[2] = static_cast<uint8_t>(length >> 8);
  b[3] = static_cast<uint8_t>(length);
  b[4] = 0x80;  // version 2, no padding, extension or CSRC
  b[5] = static_cast<uint8_t>((p.Marker ? 0x80 : 0) | (payload_type_ & 0x7F));
  b[6] = static_cast<uint8_t>(p.SequenceNumber >> 8);
  b[7] = static_cast<uint8_t>(p.SequenceNumber);
  for (int i = 0; i < 4; i++) {
    b[8 + i] = static_cast<uint8_t>(p.Timestamp >> (24 - 8 * i));
    b[12 + i] = static_cast<uint8_t>(p.SSRC >> (24 - 8 * i));
  }
  if (n > 0) std::memcpy(b + 16, p.Payload.data(), n);
  used_ += n + 16;
  if (frame_end && play_ok) Flush();
}

}  // namespace vidaro::rtsp
