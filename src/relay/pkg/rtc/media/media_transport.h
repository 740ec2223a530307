#ifndef VIDARO_PKG_RTC_MEDIA_MEDIA_TRANSPORT_H_
#define VIDARO_PKG_RTC_MEDIA_MEDIA_TRANSPORT_H_

#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"
#include "relay/pkg/rtc/dtls/dtls.h"
#include "relay/pkg/rtc/sctp/sctp.h"
#include "relay/pkg/rtc/srtp/srtp.h"

namespace vidaro::rtc {

// Everything a peer's selected ICE pair carries besides STUN, joined: DTLS, SRTP and SRTCP
// once the handshake has given keys, and data channels over SCTP over DTLS. Datagrams are
// told apart by their first byte. Like its layers it has no thread or timer of its own; one
// strand per peer.
class MediaTransport {
 public:
  struct Config {
    DtlsConfig dtls;
    bool data_channels = true;
    size_t max_message = 256 * 1024;
  };
  struct Callbacks {
    SendDatagram send;
    // The handshake is done; SRTP is ready when a profile was agreed.
    std::function<void(bool srtp)> on_connected;
    std::function<void(const tiltara::Error&)> on_failed;        // DTLS failed or was closed
    std::function<void(std::span<const uint8_t> rtp)> on_rtp;    // unprotected
    std::function<void(std::span<const uint8_t> rtcp)> on_rtcp;  // unprotected compound
    // Data channel callbacks; their `send` is this transport's own and is ignored.
    SctpAssociation::Callbacks data;
  };

  static tiltara::Result<std::unique_ptr<MediaTransport>> Create(Config config,
                                                                 Callbacks callbacks);
  ~MediaTransport();
  MediaTransport(const MediaTransport&) = delete;
  MediaTransport& operator=(const MediaTransport&) = delete;

  void Start(SteadyTime now);
  // A datagram of the selected pair that is not STUN.
  void Feed(std::span<const uint8_t> datagram, SteadyTime now);
  std::optional<SteadyTime> NextTimeout(SteadyTime now) const;
  void HandleTimeout(SteadyTime now);

  // Protect and send; fail before SRTP keys exist.
  tiltara::Status SendRtp(std::span<const uint8_t> packet);
  tiltara::Status SendRtcp(std::span<const uint8_t> packet);

  // Aborts the data channels' association and sends close_notify; no callback follows.
  void Close();

  DtlsTransport& dtls();
  // Null when data channels are off.
  SctpAssociation* sctp();
  // Received packets that failed SRTP checks (forged, replayed, or before keys).
  uint64_t refused() const;

  struct Impl;

 private:
  explicit MediaTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_MEDIA_MEDIA_TRANSPORT_H_
