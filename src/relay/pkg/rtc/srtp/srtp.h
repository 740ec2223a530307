// SRTP for one peer: the protection profiles offered, the keys, and both directions' contexts.
#ifndef VIDARO_PKG_RTC_SRTP_SRTP_H_
#define VIDARO_PKG_RTC_SRTP_SRTP_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

struct srtp_ctx_t_;

namespace vidaro::rtc {

using tiltara::Error;
using tiltara::Result;
using tiltara::Status;

// The DTLS-SRTP protection profiles this stack offers (RFC 5764, RFC 7714), by their ids.
enum class SrtpProfile : uint16_t {
  kAes128CmSha1_80 = 0x0001,
  kAeadAes128Gcm = 0x0007,
};

size_t SrtpKeySize(SrtpProfile profile);
size_t SrtpSaltSize(SrtpProfile profile);
// OpenSSL's name of the profile, as use_srtp lists take it.
std::string_view SrtpProfileName(SrtpProfile profile);
std::optional<SrtpProfile> SrtpProfileFromId(uint16_t id);

// Master key then master salt for each direction. The bytes are wiped when it goes.
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::kAeadAes128Gcm;
  std::vector<uint8_t> local;   // protects what this side sends
  std::vector<uint8_t> remote;  // checks what the peer sends
  SrtpKeys() = default;
  SrtpKeys(const SrtpKeys&) = default;
  SrtpKeys& operator=(const SrtpKeys&) = default;
  ~SrtpKeys();
};

// One peer's SRTP and SRTCP contexts, both directions, any SSRC. Received packets pass a
// replay window; sent packets may repeat (answers to NACKs carry the same sequence number).
// Not safe for concurrent use: one peer's packets go through one strand.
class SrtpSession {
 public:
  static constexpr size_t kReplayWindow = 1024;
  static Result<std::unique_ptr<SrtpSession>> Create(const SrtpKeys& keys);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // Room a packet needs behind it for protection in place; a vector reserved this much more
  // than its packet is protected without moving.
  static constexpr size_t kMaxTrailer = 148;
  // Protects in place; the packet grows by the authentication tag (and the SRTCP index).
  Status ProtectRtp(std::vector<uint8_t>& packet);
  Status ProtectRtcp(std::vector<uint8_t>& packet);
  // Checks and decrypts in place; gives the plain length. Forgeries and replays fail.
  Result<size_t> UnprotectRtp(std::span<uint8_t> packet);
  Result<size_t> UnprotectRtcp(std::span<uint8_t> packet);

 private:
  SrtpSession() = default;
  srtp_ctx_t_* tx_ = nullptr;
  srtp_ctx_t_* rx_ = nullptr;
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_SRTP_SRTP_H_
