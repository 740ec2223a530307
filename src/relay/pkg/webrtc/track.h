#ifndef VIDARO_PKG_WEBRTC_TRACK_H_
#define VIDARO_PKG_WEBRTC_TRACK_H_

// A track the relay sends: the stack binds it to a sender once the session is negotiated; the
// relay's packets then leave with the bound SSRC, the given payload type and sequence numbers
// of its own, consecutive in write order.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "relay/core/packet.h"
#include "relay/pkg/rtc/pc/track.h"

namespace vidaro::webrtc {

class Track : public rtc::TrackLocal {
 public:
  explicit Track(std::string kind);  // "video" or "audio"

  tiltara::Result<rtc::CodecParameters> Bind(const rtc::TrackBindContext& context) override;
  tiltara::Status Unbind(const rtc::TrackBindContext& context) override;
  std::string ID() const override { return id_; }
  std::string StreamID() const override { return "vidaro"; }
  rtc::MediaKind Kind() const override { return kind_; }

  // Dropped without error while unbound.
  tiltara::Status WriteRTP(uint8_t payload_type, const core::Packet& packet);

 private:
  const rtc::MediaKind kind_;
  const std::string id_;
  std::mutex mu_;
  uint16_t sequence_ = 0;
  uint32_t ssrc_ = 0;
  std::shared_ptr<rtc::RtpWriteStream> writer_;
};

}  // namespace vidaro::webrtc

#endif  // VIDARO_PKG_WEBRTC_TRACK_H_
