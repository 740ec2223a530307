// The relay's local track: bound to a sender, then writing RTP with its own sequence numbers.
#include "relay/pkg/webrtc/track.h"

namespace vidaro::webrtc {

Track::Track(std::string kind)
    : kind_(kind == "audio" ? rtc::MediaKind::kAudio : rtc::MediaKind::kVideo),
      id_("vidaro-" + kind) {}

tiltara::Result<rtc::CodecParameters> Track::Bind(const rtc::TrackBindContext& context) {
  {
    std::lock_guard lock(mu_);
    ssrc_ = context.ssrc;
    writer_ = context.write_stream;
  }
  if (context.codecs.empty()) return rtc::CodecParameters{};
  return context.codecs.front();
}

tiltara::Status Track::Unbind(const rtc::TrackBindContext&) {
  std::lock_guard lock(mu_);
  writer_.reset();
  return {};
}

tiltara::Status Track::WriteRTP(uint8_t payload_type, const core::Packet& packet) {
  std::lock_guard lock(mu_);  // keeps sequence numbers in write order
  if (!writer_) return {};
  rtc::rtp::Header h;
  h.marker = packet.Marker;
  h.payload_type = payload_type;
  h.sequence = ++sequence_;
  h.timestamp = packet.Timestamp;
  h.ssrc = ssrc_;
  h.csrc = packet.CSRC;
  // Header extensions of the source were negotiated with the source, not with this peer:
  // they are not passed on.
  return writer_->WriteRtp(h, packet.Payload);
}

}  // namespace vidaro::webrtc
