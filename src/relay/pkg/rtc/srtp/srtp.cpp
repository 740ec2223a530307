#include "relay/pkg/rtc/srtp/srtp.h"

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <mutex>

#ifdef VIDARO_SRTP_NSS
#include <nss.h>
#endif

namespace vidaro::rtc {
namespace {

// Packets this stack takes are bounded like its plain RTP and RTCP.
constexpr size_t kMaxPlain = 8192;
// The SRTCP index rides behind the tag.
constexpr size_t kSrtcpTrailer = SRTP_MAX_TRAILER_LEN + 4;
static_assert(SrtpSession::kMaxTrailer >= kSrtcpTrailer);

Status Init() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] {
#ifdef VIDARO_SRTP_NSS
    // libsrtp2 would start NSS tuned for space: its key lookups then walk hash chains that grow
    // with every connection's keys, on every packet. Started here first, tuned for time.
    if (!NSS_IsInitialized()) {
      (void)NSS_Initialize("", "", "", "", NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB |
                                               NSS_INIT_FORCEOPEN | NSS_INIT_NOROOTINIT);
    }
#endif
    status = srtp_init();
  });
  if (status != srtp_err_status_ok) return Error("srtp: library initialisation failed");
  return {};
}

Error Failure(const char* what, srtp_err_status_t s) {
  switch (s) {
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      return Error(std::string("srtp: ") + what + ": replayed packet");
    case srtp_err_status_auth_fail:
      return Error(std::string("srtp: ") + what + ": authentication failed");
    default:
      return Error(std::string("srtp: ") + what + " failed (" + std::to_string(s) + ")");
  }
}

Result<srtp_t> MakeContext(SrtpProfile profile, const std::vector<uint8_t>& key, bool outbound) {
  if (key.size() != SrtpKeySize(profile) + SrtpSaltSize(profile)) {
    return Error("srtp: key of the wrong size");
  }
  srtp_policy_t p{};
  if (profile == SrtpProfile::kAeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
  }
  p.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  // libsrtp copies the key into its own context when the session is made.
  p.key = const_cast<unsigned char*>(key.data());
  p.window_size = SrtpSession::kReplayWindow;
  p.allow_repeat_tx = outbound ? 1 : 0;
  p.next = nullptr;
  srtp_t ctx = nullptr;
  if (auto s = srtp_create(&ctx, &p); s != srtp_err_status_ok) return Failure("create", s);
  return ctx;
}

// The fixed header plus the CSRC list and extension must lie within the packet.
bool RtpHeaderFits(std::span<const uint8_t> d) {
  if (d.size() < 12) return false;
  size_t off = 12 + 4u * (d[0] & 0x0F);
  if (d[0] & 0x10) {
    if (d.size() < off + 4) return false;
    off += 4 + 4u * ((d[off + 2] << 8) | d[off + 3]);
  }
  return off <= d.size();
}

}  // namespace

size_t SrtpKeySize(SrtpProfile) { return 16; }
size_t SrtpSaltSize(SrtpProfile profile) {
  return profile == SrtpProfile::kAeadAes128Gcm ? 12 : 14;
}
std::string_view SrtpProfileName(SrtpProfile profile) {
  return profile == SrtpProfile::kAeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM"
                                                : "SRTP_AES128_CM_SHA1_80";
}
std::optional<SrtpProfile> SrtpProfileFromId(uint16_t id) {
  if (id == static_cast<uint16_t>(SrtpProfile::kAes128CmSha1_80)) {
    return SrtpProfile::kAes128CmSha1_80;
  }
  if (id == static_cast<uint16_t>(SrtpProfile::kAeadAes128Gcm)) return SrtpProfile::kAeadAes128Gcm;
  return std::nullopt;
}

SrtpKeys::~SrtpKeys() {
  if (!local.empty()) OPENSSL_cleanse(local.data(), local.size());
  if (!remote.empty()) OPENSSL_cleanse(remote.data(), remote.size());
}

Result<std::unique_ptr<SrtpSession>> SrtpSession::Create(const SrtpKeys& keys) {
  if (auto s = Init(); !s.ok()) return s.error();
  std::unique_ptr<SrtpSession> session(new SrtpSession());
  auto tx = MakeContext(keys.profile, keys.local, true);
  if (!tx.ok()) return tx.error();
  session->tx_ = *tx;
  auto rx = MakeContext(keys.profile, keys.remote, false);
  if (!rx.ok()) return rx.error();
  session->rx_ = *rx;
  return session;
}

SrtpSession::~SrtpSession() {
  if (tx_ != nullptr) srtp_dealloc(tx_);
  if (rx_ != nullptr) srtp_dealloc(rx_);
}

Status SrtpSession::ProtectRtp(std::vector<uint8_t>& packet) {
  if (packet.size() > kMaxPlain || !RtpHeaderFits(packet)) return Error("srtp: bad RTP packet");
  int len = static_cast<int>(packet.size());
  packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
  const auto s = srtp_protect(tx_, packet.data(), &len);
  if (s != srtp_err_status_ok) {
    packet.resize(packet.size() - SRTP_MAX_TRAILER_LEN);
    return Failure("protect", s);
  }
  packet.resize(static_cast<size_t>(len));
  return {};
}

Status SrtpSession::ProtectRtcp(std::vector<uint8_t>& packet) {
  if (packet.size() < 8 || packet.size() > kMaxPlain) return Error("srtp: bad RTCP packet");
  int len = static_cast<int>(packet.size());
  packet.resize(packet.size() + kSrtcpTrailer);
  const auto s = srtp_protect_rtcp(tx_, packet.data(), &len);
  if (s != srtp_err_status_ok) {
    packet.resize(packet.size() - kSrtcpTrailer);
    return Failure("protect", s);
  }
  packet.resize(static_cast<size_t>(len));
  return {};
}

Result<size_t> SrtpSession::UnprotectRtp(std::span<uint8_t> packet) {
  if (packet.size() > kMaxPlain + SRTP_MAX_TRAILER_LEN || !RtpHeaderFits(packet)) {
    return Error("srtp: bad SRTP packet");
  }
  int len = static_cast<int>(packet.size());
  if (auto s = srtp_unprotect(rx_, packet.data(), &len); s != srtp_err_status_ok) {
    return Failure("unprotect", s);
  }
  return static_cast<size_t>(len);
}

Result<size_t> SrtpSession::UnprotectRtcp(std::span<uint8_t> packet) {
  // Header, sender SSRC and the SRTCP index at least.
  if (packet.size() < 12 || packet.size() > kMaxPlain + kSrtcpTrailer) {
    return Error("srtp: bad SRTCP packet");
  }
  int len = static_cast<int>(packet.size());
  if (auto s = srtp_unprotect_rtcp(rx_, packet.data(), &len); s != srtp_err_status_ok) {
    return Failure("unprotect", s);
  }
  return static_cast<size_t>(len);
}

}  // namespace vidaro::rtc
