// SRTP protection of 1200-byte RTP packets (AEAD_AES_128_GCM through libsrtp2, which the stack
// has seal through OpenSSL) beside OpenSSL's AES-128-GCM sealing the same bytes with the same
// header as additional data alone; prints bytes per second of each and the ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <vector>

#include "rate_reporter.h"
#include "relay/pkg/rtc/srtp/srtp.h"

namespace {

using vidaro::rtc::SrtpKeys;
using vidaro::rtc::SrtpProfile;
using vidaro::rtc::SrtpSession;

constexpr size_t kPacket = 1200;
constexpr size_t kHeader = 12;

// The payload is the byte index modulo 256 (p[255] is 255, p[256] is 0). Bytes 2 and 3 stay zero
// here because both benchmarks write the sequence number there for each packet.
std::vector<uint8_t> Template() {
  std::vector<uint8_t> p(kPacket);
  p[0] = 0x80;
  p[1] = 96;
  p[11] = 1;  // SSRC 1
  for (size_t i = kHeader; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

void BM_SrtpProtect(benchmark::State& state) {
  const auto profile = static_cast<SrtpProfile>(state.range(0));
  SrtpKeys keys;
  keys.profile = profile;
  // The master key and salt lie in one buffer, so its length is the sum of both sizes for the
  // chosen profile.
  keys.local.assign(vidaro::rtc::SrtpKeySize(profile) + vidaro::rtc::SrtpSaltSize(profile), 7);
  keys.remote = keys.local;
  auto session = SrtpSession::Create(keys);
  if (!session.ok()) return state.SkipWithError(session.error().text().c_str());
  const auto tmpl = Template();
  std::vector<uint8_t> p;
  p.reserve(kPacket + 64);
  uint16_t seq = 0;
  for (auto _ : state) {
    // ProtectRtp works on p itself, so each round starts again from the plain packet; the OpenSSL
    // loop makes the same copy, which keeps the two costs comparable.
    p.assign(tmpl.begin(), tmpl.end());
    // A new sequence number gives each packet its own SRTP index; after 65535 it wraps to 0, which
    // SRTP counts as a rollover.
    ++seq;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    if (!(*session)->ProtectRtp(p).ok()) return state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(p.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
// The enum values become the suffixes of the benchmark names, and Summary looks its rates up by
// those names.
BENCHMARK(BM_SrtpProtect)
    ->Arg(static_cast<int>(SrtpProfile::kAeadAes128Gcm))
    ->Arg(static_cast<int>(SrtpProfile::kAes128CmSha1_80));

// The same work done straight on OpenSSL: copy, a fresh IV, header as AAD, payload sealed,
// tag appended.
void BM_OpenSslGcm(benchmark::State& state) {
  const uint8_t key[16] = {7};
  uint8_t iv[12] = {7};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The key is set up once here; the calls in the loop pass null for cipher and key, so they
  // change only the IV.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
  const auto tmpl = Template();
  std::vector<uint8_t> p;
  p.reserve(kPacket + 64);
  uint16_t seq = 0;
  for (auto _ : state) {
    p.assign(tmpl.begin(), tmpl.end());
    ++seq;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    iv[10] = p[2];
    iv[11] = p[3];
    int n = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    // A null output buffer makes OpenSSL take these 12 bytes as additional data: authenticated,
    // not encrypted.
    EVP_EncryptUpdate(ctx, nullptr, &n, p.data(), kHeader);
    EVP_EncryptUpdate(ctx, p.data() + kHeader, &n, p.data() + kHeader,
                      static_cast<int>(kPacket - kHeader));
    EVP_EncryptFinal_ex(ctx, p.data() + kPacket, &n);
    // The packet grows from 1200 to 1216 bytes within the reserved 1264, so nothing is
    // reallocated. The tag can be fetched only after the final call.
    p.resize(kPacket + 16);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, p.data() + kPacket);
    benchmark::DoNotOptimize(p.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_OpenSslGcm);

void Summary(bench::RateReporter::Rates& rate) {
  const double gcm = rate["BM_SrtpProtect/7"];
  const double cm = rate["BM_SrtpProtect/1"];
  const double openssl = rate["BM_OpenSslGcm"];
  // Returning here also drops the AES-CM line, so that one appears only when both GCM rates exist.
  if (gcm <= 0 || openssl <= 0) return;
  std::printf("SRTP GCM %8.1f MB/s   OpenSSL AES-128-GCM %8.1f MB/s   ratio %.2f of OpenSSL\n",
              gcm / 1e6, openssl / 1e6, gcm / openssl);
  if (cm > 0) std::printf("SRTP AES-CM/HMAC-SHA1-80 %8.1f MB/s\n", cm / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RateReporter reporter(Summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
