// RTP packets framed for the interleaved TCP stream and handed on at each frame end.
#include "relay/pkg/rtsp/packet_writer.h"

namespace vidaro::rtsp {

void AppendFramed(const FramedList& frames, std::vector<uint8_t>& out) {
  for (const auto& f : frames) {
    out.insert(out.end(), f.head.begin(), f.head.end());
    out.insert(out.end(), f.packet->Payload.begin(), f.packet->Payload.end());
  }
}

InterleavedWriter::InterleavedWriter(bool video, uint8_t channel, uint8_t payload_type,
                                     FlushFunc flush, std::atomic<int64_t>* sent)
    : video_(video),
      channel_(channel),
      payload_type_(payload_type),
      flush_(std::move(flush)),
      sent_(sent),
      capacity_(video ? kVideoBuffer : kAudioBuffer) {}

void InterleavedWriter::Flush() {
  if (used_ == 0) return;
  Status s = flush_(held_);
  if (s.ok() && sent_ != nullptr) *sent_ += static_cast<int64_t>(used_);
  held_.clear();
  used_ = 0;
}

void InterleavedWriter::Write(const core::PacketPtr& packet, bool play_ok) {
  const core::Packet& p = *packet;
  const size_t n = p.Payload.size();
  // Cut by the packetiser upstream when it can be; what still does not fit is never framed.
  if (n > kMaxPayload) {
    dropped_++;
    return;
  }
  const bool frame_end = p.Marker || !video_;
  if (capacity_ < used_ + n + 16) {
    if (capacity_ >= kMaxBuffer) {
      Flush();
    } else {
      // Doubled as often as this packet needs (once is too little for a long audio frame in
      // a 2 KiB buffer, which would be lost).
      while (capacity_ < used_ + n + 16 && capacity_ < kMaxBuffer) capacity_ *= 2;
    }
  }
  if (capacity_ < used_ + n + 16) {
    dropped_++;
    return;
  }
  Framed& f = held_.emplace_back();
  uint8_t* b = f.head.data();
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
  f.packet = packet;
  used_ += n + 16;
  if (frame_end && play_ok) Flush();
}

}  // namespace vidaro::rtsp
