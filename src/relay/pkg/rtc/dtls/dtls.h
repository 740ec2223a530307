// DTLS for a peer connection: the certificate, fingerprints, roles and one DTLS 1.2 association.
#ifndef VIDARO_PKG_RTC_DTLS_DTLS_H_
#define VIDARO_PKG_RTC_DTLS_DTLS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "relay/pkg/rtc/srtp/srtp.h"

struct x509_st;
struct evp_pkey_st;

namespace vidaro::rtc {

using SteadyTime = std::chrono::steady_clock::time_point;

// How the media layers are joined to the transport below them: a layer writes its datagrams
// through a SendDatagram it is given, and the transport hands it what arrived through the
// layer's Feed entry. A SendDatagram must not call back into the layer that called it.
using SendDatagram = std::function<void(std::span<const uint8_t>)>;

// A self-signed ECDSA P-256 certificate with its SHA-256 fingerprint.
class Certificate {
 public:
  // The process's own, made on first use and shared by every connection.
  static Result<std::shared_ptr<const Certificate>> Process();
  static Result<std::shared_ptr<const Certificate>> Generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The SDP form: "sha-256 AB:CD:...".
  const std::string& fingerprint() const { return fingerprint_; }
  x509_st* x509() const { return x509_; }
  evp_pkey_st* key() const { return key_; }

 private:
  Certificate() = default;
  x509_st* x509_ = nullptr;
  evp_pkey_st* key_ = nullptr;
  std::string fingerprint_;
};

// The digest of a fingerprint in SDP form; only sha-256 is taken (any case).
Result<std::vector<uint8_t>> ParseFingerprint(std::string_view text);
std::string FormatFingerprint(std::span<const uint8_t> sha256);

// The DTLS client is the side whose a=setup is "active"; "passive" is the server.
enum class DtlsRole : uint8_t { kClient, kServer };
Result<DtlsRole> RoleFromSetup(std::string_view local_setup);

enum class DtlsState : uint8_t { kNew, kConnecting, kConnected, kClosed, kFailed };

struct DtlsConfig {
  DtlsRole role = DtlsRole::kServer;
  std::string remote_fingerprint;  // SDP form; the peer's certificate must match it
  // use_srtp profiles in order of preference; empty: no SRTP (data channels only).
  std::vector<SrtpProfile> srtp_profiles = {SrtpProfile::kAeadAes128Gcm,
                                            SrtpProfile::kAes128CmSha1_80};
  // The server answers the first ClientHello without a HelloVerifyRequest round.
  bool skip_hello_verify = true;
  size_t mtu = 1200;
  std::chrono::milliseconds handshake_timeout{30000};
  std::shared_ptr<const Certificate> certificate;  // empty: the process's own
};

// One DTLS 1.2 association over OpenSSL with in-memory record I/O. It has no thread and no
// timer of its own: the owner feeds it datagrams and calls HandleTimeout when NextTimeout is
// due, all on one strand. Callbacks run after OpenSSL has returned, never inside it.
class DtlsTransport {
 public:
  struct Callbacks {
    SendDatagram send;
    // The handshake is done and the peer's fingerprint matched; keys are empty when no SRTP
    // profile was agreed.
    std::function<void(const std::optional<SrtpKeys>&)> on_connected;
    std::function<void(std::span<const uint8_t>)> on_data;
    // Closed by the peer, or failed (error set).
    std::function<void(DtlsState, const Error*)> on_state;
  };
  static constexpr size_t kMaxDatagram = 16384 + 2048 + 13;

  static Result<std::unique_ptr<DtlsTransport>> Create(DtlsConfig config, Callbacks callbacks);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Begins the handshake once the path below is up: the client sends its hello, the server
  // waits for one. The handshake deadline runs from here (or from a server's first hello).
  void Start(SteadyTime now);
  // A datagram that the demultiplexer told to be DTLS.
  void Feed(std::span<const uint8_t> datagram, SteadyTime now);
  // When HandleTimeout is next due, or none while nothing waits.
  std::optional<SteadyTime> NextTimeout(SteadyTime now) const;
  void HandleTimeout(SteadyTime now);
  // Application data (SCTP packets) once connected.
  Status Send(std::span<const uint8_t> data);
  // Sends close_notify; no callback follows.
  void Close();

  DtlsState state() const;
  DtlsRole role() const;
  std::optional<SrtpProfile> srtp_profile() const;

  struct Impl;

 private:
  explicit DtlsTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_DTLS_DTLS_H_
