#ifndef VIDARO_PKG_RTC_PC_PEER_CONNECTION_INTERNAL_H_
#define VIDARO_PKG_RTC_PC_PEER_CONNECTION_INTERNAL_H_

// What the two halves of a peer connection share: the signalling half (descriptions,
// transceivers) and the media half on the strand (DTLS, SRTP, SCTP, RTP and RTCP).

#include <openssl/rand.h>

#include <map>
#include <memory>
#include <vector>

#include "relay/pkg/rtc/dtls/dtls.h"
#include "relay/pkg/rtc/pc/peer_connection.h"
#include "relay/pkg/rtc/rtp/interceptors.h"
#include "relay/pkg/rtc/rtp/reorder.h"
#include "relay/pkg/rtc/srtp/srtp.h"

namespace vidaro::rtc {

// A random non-zero SSRC.
inline uint32_t RandomU32() {
  uint32_t v = 0;
  while (v == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

struct PeerConnection::Media {
  // Under media_mu_.
  std::unique_ptr<SrtpSession> srtp;
  std::unique_ptr<Interceptors> interceptors;
  // On the strand only.
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SctpAssociation> sctp;
  std::unique_ptr<StrandTimer> timer;
  std::vector<std::vector<uint8_t>> early_dtls;
  bool dtls_connected = false;
  bool dtls_failed = false;
  bool sctp_wanted = false;
  // Each remote source with what puts its packets back in order (see rtp::Reorder).
  struct Incoming {
    std::shared_ptr<RemoteTrack> track;
    rtp::Reorder order;
  };
  std::map<uint32_t, Incoming> tracks;
  std::map<uint16_t, std::shared_ptr<DataChannel>> streams;
};

// The write stream a sender's track is bound to.
class PeerConnection::WriteStream : public RtpWriteStream {
 public:
  explicit WriteStream(std::weak_ptr<PeerConnection> pc) : pc_(std::move(pc)) {}
  Status WriteRtp(const rtp::Header& header, std::span<const uint8_t> payload) override {
    auto pc = pc_.lock();
    if (!pc) return Error("peer connection: closed", tiltara::ErrorKind::kClosed);
    std::vector<uint8_t>& out = Scratch(header.MarshalSize() + payload.size());
    if (auto s = rtp::MarshalHeader(header, out); !s.ok()) return s;
    out.insert(out.end(), payload.begin(), payload.end());
    return pc->SendRtp(out);
  }
  Status Write(std::span<const uint8_t> packet) override {
    auto pc = pc_.lock();
    if (!pc) return Error("peer connection: closed", tiltara::ErrorKind::kClosed);
    if (!rtp::Parse(packet).ok()) return Error("peer connection: not an RTP packet");
    std::vector<uint8_t>& out = Scratch(packet.size());
    out.assign(packet.begin(), packet.end());
    return pc->SendRtp(out);
  }

 private:
  // The thread's packet being protected and sent (sending goes on in the transport's copy),
  // with room for the SRTP trailer, so no packet costs an allocation of its own.
  static std::vector<uint8_t>& Scratch(size_t size) {
    thread_local std::vector<uint8_t> buf;
    buf.clear();
    buf.reserve(size + SrtpSession::kMaxTrailer);
    return buf;
  }

  std::weak_ptr<PeerConnection> pc_;
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_PC_PEER_CONNECTION_INTERNAL_H_
