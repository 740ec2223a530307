/*
 * Joins DTLS, SRTP and SCTP for one peer behind a single datagram input and a single send
 * callback. Feed sorts what arrives: DTLS records go to the DTLS layer, whose decrypted data
 * continues into SCTP, while RTP and RTCP are unprotected here and handed to their callbacks.
 * Outgoing SCTP packets pass through DTLS, and outgoing media through SRTP straight to the send
 * callback. Create wires the layers, Start begins the handshake, and its completion installs the
 * SRTP session and starts SCTP; media is refused in both directions until then.
 */
#include "relay/pkg/rtc/media/media_transport.h"

#include <vector>

#include "relay/pkg/rtc/rtp/demux.h"

namespace vidaro::rtc {

using tiltara::Error;
using tiltara::Result;
using tiltara::Status;

struct MediaTransport::Impl {
  Callbacks cb;
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SctpAssociation> sctp;
  std::unique_ptr<SrtpSession> srtp;
  std::vector<uint8_t> buf;  // one packet being protected or unprotected
  // Counts RTP and RTCP that came without a session, exceeded the size limit or failed to
  // unprotect; other dropped datagrams are not counted.
  uint64_t refused = 0;

  // Runs when the handshake ends. The SRTP session is stored before on_connected is called, so
  // that handler can send media at once. Without keys the connection still succeeds, reporting
  // false; a failed step reports on_failed instead of on_connected.
  void Connected(const std::optional<SrtpKeys>& keys) {
    bool have_srtp = false;
    if (keys) {
      auto s = SrtpSession::Create(*keys);
      if (!s.ok()) {
        if (cb.on_failed) cb.on_failed(s.error());
        return;
      }
      srtp = std::move(*s);
      have_srtp = true;
    }
    if (sctp) {
      if (auto s = sctp->Start(); !s.ok()) {
        if (cb.on_failed) cb.on_failed(s.error());
        return;
      }
    }
    if (cb.on_connected) cb.on_connected(have_srtp);
  }
};

Result<std::unique_ptr<MediaTransport>> MediaTransport::Create(Config config, Callbacks callbacks) {
  auto impl = std::make_unique<Impl>();
  // The callbacks below keep this raw pointer. It stays valid when the unique_ptr moves into the
  // MediaTransport, because the Impl itself does not move.
  Impl* m = impl.get();
  m->cb = std::move(callbacks);
  // Read here because config.dtls is moved from before SCTP needs the role.
  const bool dtls_client = config.dtls.role == DtlsRole::kClient;
  DtlsTransport::Callbacks dcb;
  dcb.send = m->cb.send;
  dcb.on_connected = [m](const std::optional<SrtpKeys>& keys) { m->Connected(keys); };
  dcb.on_data = [m](std::span<const uint8_t> d) {
    // With data channels off there is no association, and the data is dropped.
    if (m->sctp) m->sctp->Feed(d);
  };
  dcb.on_state = [m](DtlsState s, const Error* e) {
    if (m->cb.on_failed) {
      m->cb.on_failed(e != nullptr ? *e
                                   : Error(s == DtlsState::kClosed ? "dtls: closed by the peer"
                                                                   : "dtls: failed"));
    }
  };
  auto dtls = DtlsTransport::Create(std::move(config.dtls), std::move(dcb));
  if (!dtls.ok()) return dtls.error();
  m->dtls = std::move(*dtls);
  if (config.data_channels) {
    SctpAssociation::Config scfg;
    scfg.dtls_client = dtls_client;
    scfg.max_message = config.max_message;
    auto scb = m->cb.data;
    scb.send = [m](std::span<const uint8_t> p) { (void)m->dtls->Send(p); };
    auto sctp = SctpAssociation::Create(scfg, std::move(scb));
    if (!sctp.ok()) return sctp.error();
    m->sctp = std::move(*sctp);
  }
  return std::unique_ptr<MediaTransport>(new MediaTransport(std::move(impl)));
}

MediaTransport::MediaTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The association goes first: it refers to the DTLS transport.
MediaTransport::~MediaTransport() { impl_->sctp.reset(); }

void MediaTransport::Start(SteadyTime now) { impl_->dtls->Start(now); }

void MediaTransport::Feed(std::span<const uint8_t> datagram, SteadyTime now) {
  Impl& m = *impl_;
  const PacketClass kind = ClassifyPacket(datagram);
  switch (kind) {
    case PacketClass::kDtls:
      m.dtls->Feed(datagram, now);
      return;
    case PacketClass::kRtp:
    case PacketClass::kRtcp: {
      const bool rtcp = kind == PacketClass::kRtcp;
      if (!m.srtp || datagram.size() > DtlsTransport::kMaxDatagram) {
        ++m.refused;
        return;
      }
      // Unprotecting needs writable bytes, so the packet is copied. The next media packet
      // overwrites buf: a handler must copy what it keeps beyond its call.
      m.buf.assign(datagram.begin(), datagram.end());
      auto n = rtcp ? m.srtp->UnprotectRtcp(m.buf) : m.srtp->UnprotectRtp(m.buf);
      if (!n.ok()) {
        ++m.refused;
        return;
      }
      const std::span<const uint8_t> plain(m.buf.data(), *n);
      if (rtcp) {
        if (m.cb.on_rtcp) m.cb.on_rtcp(plain);
      } else if (m.cb.on_rtp) {
        m.cb.on_rtp(plain);
      }
      return;
    }
    default:
      return;  // STUN belongs to ICE; anything else has no reader here
  }
}

std::optional<SteadyTime> MediaTransport::NextTimeout(SteadyTime now) const {
  return impl_->dtls->NextTimeout(now);
}

void MediaTransport::HandleTimeout(SteadyTime now) { impl_->dtls->HandleTimeout(now); }

Status MediaTransport::SendRtp(std::span<const uint8_t> packet) {
  Impl& m = *impl_;
  if (!m.srtp) return Error("srtp: no keys yet");
  // A separate copy rather than buf, since an on_rtp handler may send while its span still points
  // into buf.
  std::vector<uint8_t> p(packet.begin(), packet.end());
  if (auto s = m.srtp->ProtectRtp(p); !s.ok()) return s;
  if (m.cb.send) m.cb.send(p);
  return {};
}

Status MediaTransport::SendRtcp(std::span<const uint8_t> packet) {
  Impl& m = *impl_;
  if (!m.srtp) return Error("srtp: no keys yet");
  std::vector<uint8_t> p(packet.begin(), packet.end());
  if (auto s = m.srtp->ProtectRtcp(p); !s.ok()) return s;
  if (m.cb.send) m.cb.send(p);
  return {};
}

void MediaTransport::Close() {
  // SCTP closes first because its packets leave through DTLS, which must still be open to carry
  // them.
  if (impl_->sctp) impl_->sctp->Close();
  impl_->dtls->Close();
}

DtlsTransport& MediaTransport::dtls() { return *impl_->dtls; }
SctpAssociation* MediaTransport::sctp() { return impl_->sctp.get(); }
uint64_t MediaTransport::refused() const { return impl_->refused; }

}  // namespace vidaro::rtc
