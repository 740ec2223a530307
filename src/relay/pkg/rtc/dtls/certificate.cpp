// The process's self-signed ECDSA certificate, its fingerprint, and OpenSSL kept alive at exit.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>
#include <mutex>

#include "relay/pkg/rtc/dtls/dtls.h"

namespace vidaro::rtc {

namespace {
// The I/O threads may still free DTLS state while the process exits; OpenSSL's own clean-up at
// exit would destroy its locks under them, so that is left to the operating system. Set before
// main, ahead of any other use of OpenSSL.
[[maybe_unused]] const bool kNoCleanupAtExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

Result<std::shared_ptr<const Certificate>> Certificate::Generate() {
  std::shared_ptr<Certificate> c(new Certificate());
  c->key_ = EVP_EC_gen("P-256");
  if (c->key_ == nullptr) return Error("dtls: key generation failed");
  c->x509_ = X509_new();
  if (c->x509_ == nullptr) return Error("dtls: certificate allocation failed");
  X509* x = c->x509_;
  X509_set_version(x, 2);
  // A random positive 64-bit serial number.
  uint8_t serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return Error("dtls: no random bytes");
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) == nullptr) {
    BN_free(bn);
    return Error("dtls: serial number failed");
  }
  BN_free(bn);
  // Valid from a day back (peers with slow clocks) for thirty days.
  X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vidaro"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (X509_set_pubkey(x, c->key_) != 1 || X509_sign(x, c->key_, EVP_sha256()) == 0) {
    return Error("dtls: certificate signing failed");
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(x, EVP_sha256(), md, &n) != 1) return Error("dtls: digest failed");
  c->fingerprint_ = FormatFingerprint({md, n});
  return std::shared_ptr<const Certificate>(std::move(c));
}

Result<std::shared_ptr<const Certificate>> Certificate::Process() {
  // Never destroyed: connections on the I/O threads may still hold it while the process exits.
  static auto* mu = new std::mutex();
  static auto* cert = new std::shared_ptr<const Certificate>();
  std::lock_guard lock(*mu);
  if (!*cert) {
    auto made = Generate();
    if (!made.ok()) return made.error();
    *cert = *made;
  }
  return *cert;
}

std::string FormatFingerprint(std::span<const uint8_t> sha256) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "sha-256 ";
  for (size_t i = 0; i < sha256.size(); ++i) {
    if (i != 0) s += ':';
    s += kHex[sha256[i] >> 4];
    s += kHex[sha256[i] & 0x0F];
  }
  return s;
}

Result<std::vector<uint8_t>> ParseFingerprint(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return Error("dtls: fingerprint without algorithm");
  std::string algo(text.substr(0, space));
  for (auto& ch : algo) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (algo != "sha-256") return Error("dtls: unsupported fingerprint algorithm");
  auto hex = text.substr(space + 1);
  auto digit = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  // 32 pairs separated by colons: exactly 95 characters.
  if (hex.size() != 32 * 3 - 1) return Error("dtls: fingerprint of the wrong length");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 3) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0 || (i + 2 < hex.size() && hex[i + 2] != ':')) {
      return Error("dtls: malformed fingerprint");
    }
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

Result<DtlsRole> RoleFromSetup(std::string_view local_setup) {
  if (local_setup == "active") return DtlsRole::kClient;
  if (local_setup == "passive") return DtlsRole::kServer;
  return Error("dtls: setup must be active or passive");
}

}  // namespace vidaro::rtc
