// The DTLS association over OpenSSL: in-memory records, handshake, timeouts, SRTP key export.
#include "relay/pkg/rtc/dtls/dtls.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <deque>

namespace vidaro::rtc {
namespace {

// Runs one DTLS 1.2 association with OpenSSL reading and writing memory instead of a socket. Feed
// lends the arriving datagram to a custom BIO and drives the handshake or the data reads. What
// OpenSSL writes collects in Impl's outgoing queue, and notices for the owner collect in its
// events queue. Start, Feed, HandleTimeout, Send and Close end in Flush, which empties both.
// Nothing here keeps time by itself: unless the owner asks NextTimeout and calls HandleTimeout,
// lost flights are not repeated and the handshake deadline goes unnoticed.
constexpr char kCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
// The label is fixed by RFC 5764; both ends must feed the same bytes to the exporter or their SRTP
// keys differ.
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";

// OpenSSL's reason for the last failure on this thread; never carries key material.
std::string LastSslError() {
  // This takes the oldest entry of the thread's error queue and drops the rest, so the text fits
  // the failure only because callers clear the queue before the OpenSSL call they report on.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Retransmissions start sooner than OpenSSL's one second (a lost first flight otherwise
// costs a second of set-up) and back off to at most eight seconds.
unsigned int RetransmitTimer(SSL*, unsigned int previous_us) {
  // OpenSSL passes 0 when the timer starts afresh. The waits then run 0.4, 0.8, 1.6, 3.2, 6.4 and
  // 8 seconds, and stay at 8.
  if (previous_us == 0) return 400000;
  return std::min(previous_us * 2, 8000000u);
}

// Every record of the datagram has a whole DTLS header and fits what is left.
bool WellFramed(std::span<const uint8_t> d) {
  size_t off = 0;
  while (off < d.size()) {
    // This must come before the reads at offsets 11 and 12, and it keeps the subtraction of 13
    // below from wrapping.
    if (d.size() - off < 13) return false;
    const uint8_t type = d[off];
    // Content types 20 to 23 are change cipher spec, alert, handshake and application data; 0xFE
    // is the major version byte of DTLS on the wire.
    if (type < 20 || type > 23 || d[off + 1] != 0xFE) return false;
    // The length is big-endian: bytes 0x01 0x2C give 300, and the next record is looked for 313
    // bytes further on.
    const size_t len = (size_t{d[off + 11]} << 8) | d[off + 12];
    if (len > d.size() - off - 13) return false;
    off += 13 + len;
  }
  // An empty datagram passes the loop untested and is refused here.
  return !d.empty();
}

// The records of a well-framed datagram other than application data. OpenSSL takes data
// before the handshake's end as fatal, so one early, stray or forged record would end the
// association; data that raced ahead of a Finished is sent again by the layer above.
std::vector<uint8_t> WithoutData(std::span<const uint8_t> d) {
  std::vector<uint8_t> kept;
  size_t off = 0;
  while (off < d.size()) {
    // There are no bounds checks here, so WellFramed must have accepted the datagram first. The
    // result is empty when it held nothing but application data.
    const size_t n = 13 + ((size_t{d[off + 11]} << 8) | d[off + 12]);
    if (d[off] != 23) kept.insert(kept.end(), d.begin() + off, d.begin() + off + n);
    off += n;
  }
  return kept;
}

}  // namespace

// OpenSSL's callbacks, the BIO and the queued events all hold raw pointers to this object, so it
// must stay at one heap address for as long as the session exists.
struct DtlsTransport::Impl {
  DtlsConfig config;
  Callbacks cb;
  std::shared_ptr<const Certificate> cert;
  std::vector<uint8_t> expected_digest;
  std::vector<uint8_t> cookie;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  DtlsState state = DtlsState::kNew;
  SteadyTime deadline{};
  bool fingerprint_ok = false;
  bool fingerprint_rejected = false;
  std::optional<SrtpProfile> profile;

  // Record I/O of the current call.
  std::span<const uint8_t> incoming;
  // Set by Feed and cleared by the first BioRead, so OpenSSL sees a datagram once and is then told
  // to wait for more.
  bool has_incoming = false;
  std::vector<std::vector<uint8_t>> outgoing;
  // Work for the owner's callbacks, run once OpenSSL has returned.
  std::deque<std::function<void()>> events;
  // Flush keeps its own copy of this pointer, which lets it learn after a callback that the object
  // was destroyed without touching the object.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  ~Impl() {
    *alive = false;
    // Freeing the session also frees its BIO. Both calls accept null, so an Impl that Create
    // abandons halfway is cleaned up by the same path.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  // The first terminal state wins: a later failure neither changes the state nor queues a second
  // notice. The owner hears of it when Flush runs the event.
  void Fail(std::string text) {
    if (state == DtlsState::kFailed || state == DtlsState::kClosed) return;
    state = DtlsState::kFailed;
    events.push_back([this, e = Error(std::move(text))] {
      if (cb.on_state) cb.on_state(DtlsState::kFailed, &e);
    });
  }

  void Handshake() {
    ERR_clear_error();
    // This is called again for each datagram that arrives while connecting; wanting to read is the
    // normal outcome until the last flight is in.
    const int r = SSL_do_handshake(ssl);
    if (r == 1) return Connected();
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    Fail(fingerprint_rejected ? "dtls: remote fingerprint mismatch"
                              : "dtls: handshake failed: " + LastSslError());
  }

  void Connected() {
    // VerifyFingerprint sets this flag on a match, so a handshake that ended without that check
    // fails instead of handing out keys.
    if (!fingerprint_ok) return Fail("dtls: remote fingerprint not checked");
    std::optional<SrtpKeys> keys;
    if (const SRTP_PROTECTION_PROFILE* sp = SSL_get_selected_srtp_profile(ssl)) {
      profile = SrtpProfileFromId(static_cast<uint16_t>(sp->id));
      if (!profile) return Fail("dtls: peer chose an SRTP profile not offered");
      const size_t k = SrtpKeySize(*profile);
      const size_t s = SrtpSaltSize(*profile);
      // The export holds two keys, then two salts. With a 16-byte key and a 12-byte salt it is 56
      // bytes: client key at 0, server key at 16, client salt at 32, server salt at 44. Each half
      // of the keys is thus joined from two places, as part(0, 32) and part(16, 44).
      std::vector<uint8_t> m(2 * (k + s));
      if (SSL_export_keying_material(ssl, m.data(), m.size(), kExporterLabel,
                                     sizeof kExporterLabel - 1, nullptr, 0, 0) != 1) {
        OPENSSL_cleanse(m.data(), m.size());
        return Fail("dtls: keying material export failed");
      }
      // RFC 5764 4.2: client key, server key, client salt, server salt.
      auto part = [&](size_t key_at, size_t salt_at) {
        std::vector<uint8_t> v(m.begin() + key_at, m.begin() + key_at + k);
        v.insert(v.end(), m.begin() + salt_at, m.begin() + salt_at + s);
        return v;
      };
      auto client = part(0, 2 * k);
      auto server = part(k, 2 * k + s);
      OPENSSL_cleanse(m.data(), m.size());
      keys.emplace();
      keys->profile = *profile;
      const bool is_client = config.role == DtlsRole::kClient;
      // Local keys protect what this side sends, so the client takes the client half and the
      // server the other. Swapping them would make both ends fail to authenticate each other's
      // media.
      keys->local = is_client ? client : server;
      keys->remote = is_client ? server : client;
      OPENSSL_cleanse(client.data(), client.size());
      OPENSSL_cleanse(server.data(), server.size());
    }
    // The state changes after the last step that can fail, and before the event runs, so
    // on_connected may already call Send.
    state = DtlsState::kConnected;
    events.push_back([this, keys = std::move(keys)] {
      if (cb.on_connected) cb.on_connected(keys);
    });
  }

  // Reads until OpenSSL wants more input, since one datagram can carry several records. Each read
  // becomes its own event with a copy of the bytes, because buf is reused by the next turn.
  void ReadData() {
    uint8_t buf[16384];
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        events.push_back([this, data = std::vector<uint8_t>(buf, buf + n)] {
          if (cb.on_data) cb.on_data(data);
        });
        continue;
      }
      const int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      // The peer sent close_notify. Data events queued before it are still delivered first.
      if (e == SSL_ERROR_ZERO_RETURN) {
        state = DtlsState::kClosed;
        events.push_back([this] {
          if (cb.on_state) cb.on_state(DtlsState::kClosed, nullptr);
        });
        return;
      }
      return Fail("dtls: read failed: " + LastSslError());
    }
  }

  // Sends what OpenSSL wrote, records of one flight packed into datagrams up to the MTU, then
  // runs the owner's callbacks. Callbacks may call back in; this object may be gone after one.
  void Flush() {
    // This copy outlives the object; it is checked after the callbacks below, before any member is
    // used again.
    auto live = alive;
    for (;;) {
      if (!outgoing.empty()) {
        // The queue is taken out whole before sending, so records written meanwhile land in a
        // fresh queue and are picked up by the next turn of the loop.
        auto out = std::move(outgoing);
        outgoing.clear();
        std::vector<uint8_t> dgram;
        for (auto& rec : out) {
          // Records are not split. With an MTU of 1200, records of 500, 400 and 400 bytes leave as
          // datagrams of 900 and 400; one record above the MTU goes out alone.
          if (!dgram.empty() && dgram.size() + rec.size() > config.mtu) {
            if (cb.send) cb.send(dgram);
            if (!*live) return;
            dgram.clear();
          }
          dgram.insert(dgram.end(), rec.begin(), rec.end());
        }
        if (!dgram.empty() && cb.send) cb.send(dgram);
        if (!*live) return;
        continue;
      }
      // Events run once nothing is left to send, so the final handshake flight leaves before
      // on_connected is called.
      if (events.empty()) return;
      // The event is moved to the stack because the callback may destroy this object together with
      // its queue.
      auto ev = std::move(events.front());
      events.pop_front();
      ev();
      if (!*live) return;
    }
  }
};

namespace {

using Impl = DtlsTransport::Impl;

Impl* ImplOf(BIO* b) { return static_cast<Impl*>(BIO_get_data(b)); }

// Accepts everything at once and just queues it; nothing leaves until Flush.
int BioWrite(BIO* b, const char* data, int len) {
  if (len <= 0) return 0;
  auto* p = reinterpret_cast<const uint8_t*>(data);
  ImplOf(b)->outgoing.emplace_back(p, p + len);
  return len;
}

int BioRead(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  Impl* impl = ImplOf(b);
  if (!impl->has_incoming || len <= 0) {
    // The retry flag turns the -1 into SSL_ERROR_WANT_READ; without it OpenSSL would report a hard
    // I/O error and the handshake would fail.
    BIO_set_retry_read(b);
    return -1;
  }
  // A datagram read is whole or cut, never split across reads.
  const size_t n = std::min(impl->incoming.size(), static_cast<size_t>(len));
  std::copy_n(impl->incoming.begin(), n, reinterpret_cast<uint8_t*>(buf));
  impl->has_incoming = false;
  return static_cast<int>(n);
}

long BioCtrl(BIO* b, int cmd, long, void*) {  // NOLINT(runtime/int): OpenSSL's signature
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // OpenSSL flushes after writing a flight and takes a result of 0 as failure, so this must
      // not fall into the default.
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return static_cast<long>(ImplOf(b)->config.mtu);  // NOLINT(runtime/int)
    default:
      return 0;
  }
}

BIO_METHOD* RecordMethod() {
  // Built once per process and shared by all associations; the static initialiser makes concurrent
  // first use sound. The per-association state is attached with BIO_set_data.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vidaro-dtls");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      // OpenSSL refuses to read or write a BIO that is not marked initialised.
      BIO_set_init(b, 1);
      return 1;
    });
    BIO_meth_set_destroy(m, [](BIO*) { return 1; });
    return m;
  }();
  return method;
}

// The peer's certificate is self-signed: it is trusted when its digest is the one the remote
// description announced, and only then.
int VerifyFingerprint(X509_STORE_CTX* store, void* arg) {
  auto* impl = static_cast<Impl*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The length test stands before the comparison so that CRYPTO_memcmp reads no further than the
  // expected digest.
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &n) != 1 ||
      n != impl->expected_digest.size() ||
      CRYPTO_memcmp(md, impl->expected_digest.data(), n) != 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    // Handshake reads this flag to report a mismatch instead of OpenSSL's general certificate
    // error.
    impl->fingerprint_rejected = true;
    return 0;
  }
  impl->fingerprint_ok = true;
  return 1;
}

// The cookie is drawn once in Create and stays the same for this association, so CheckCookie need
// only compare it with the copy the client returns.
int MakeCookie(SSL* ssl, unsigned char* out, unsigned int* len) {
  auto* impl = static_cast<Impl*>(SSL_get_app_data(ssl));
  std::copy(impl->cookie.begin(), impl->cookie.end(), out);
  *len = static_cast<unsigned int>(impl->cookie.size());
  return 1;
}

int CheckCookie(SSL* ssl, const unsigned char* cookie, unsigned int len) {
  auto* impl = static_cast<Impl*>(SSL_get_app_data(ssl));
  return len == impl->cookie.size() && CRYPTO_memcmp(cookie, impl->cookie.data(), len) == 0;
}

}  // namespace

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::Create(DtlsConfig config,
                                                             Callbacks callbacks) {
  // Each early return below destroys the Impl, which frees whatever has been attached to it so
  // far; that is why ctx and ssl are stored as soon as they exist.
  auto impl = std::make_unique<Impl>();
  auto digest = ParseFingerprint(config.remote_fingerprint);
  if (!digest.ok()) return digest.error();
  impl->expected_digest = std::move(*digest);
  impl->cert = config.certificate;
  if (!impl->cert) {
    auto c = Certificate::Process();
    if (!c.ok()) return c.error();
    impl->cert = *c;
  }
  if (config.mtu < 256 || config.mtu > 16384) return Error("dtls: MTU out of range");
  impl->config = std::move(config);
  impl->cb = std::move(callbacks);
  const DtlsConfig& cfg = impl->config;

  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (ctx == nullptr) return Error("dtls: context: " + LastSslError());
  impl->ctx = ctx;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, impl->cert->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, impl->cert->key()) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kCiphers) != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) {
    return Error("dtls: context set-up: " + LastSslError());
  }
  // A server asks for a client certificate only with SSL_VERIFY_PEER, and the second flag fails
  // the handshake if none comes. Without them the fingerprint callback might not run.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // This replaces OpenSSL's chain verification, which a self-signed certificate would not pass.
  SSL_CTX_set_cert_verify_callback(ctx, VerifyFingerprint, impl.get());
  if (!cfg.srtp_profiles.empty()) {
    std::string list;
    for (auto p : cfg.srtp_profiles) {
      if (!list.empty()) list += ':';
      list += SrtpProfileName(p);
    }
    if (SSL_CTX_set_tlsext_use_srtp(ctx, list.c_str()) != 0) {  // 0 is success here
      return Error("dtls: use_srtp: " + LastSslError());
    }
  }
  // With the MTU query off, the size given to SSL_set_mtu below holds.
  uint64_t options = SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET;
  if (!cfg.skip_hello_verify && cfg.role == DtlsRole::kServer) {
    impl->cookie.resize(16);
    if (RAND_bytes(impl->cookie.data(), 16) != 1) return Error("dtls: no random bytes");
    SSL_CTX_set_cookie_generate_cb(ctx, MakeCookie);
    SSL_CTX_set_cookie_verify_cb(ctx, CheckCookie);
    options |= SSL_OP_COOKIE_EXCHANGE;
  }

  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return Error("dtls: session: " + LastSslError());
  impl->ssl = ssl;
  SSL_set_app_data(ssl, impl.get());
  SSL_set_options(ssl, options);
  BIO* bio = BIO_new(RecordMethod());
  if (bio == nullptr) return Error("dtls: record I/O: " + LastSslError());
  BIO_set_data(bio, impl.get());
  SSL_set_bio(ssl, bio, bio);                    // one reference, owned by the session
  SSL_set_mtu(ssl, static_cast<long>(cfg.mtu));  // NOLINT(runtime/int)
  DTLS_set_timer_cb(ssl, RetransmitTimer);
  if (cfg.role == DtlsRole::kClient) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return std::unique_ptr<DtlsTransport>(new DtlsTransport(std::move(impl)));
}

DtlsTransport::DtlsTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DtlsTransport::~DtlsTransport() = default;

void DtlsTransport::Start(SteadyTime now) {
  Impl& m = *impl_;
  // A second Start, or one after Feed has begun the handshake, does nothing and leaves the
  // deadline as it was.
  if (m.state != DtlsState::kNew) return;
  m.state = DtlsState::kConnecting;
  m.deadline = now + m.config.handshake_timeout;
  if (m.config.role == DtlsRole::kClient) m.Handshake();
  m.Flush();
}

void DtlsTransport::Feed(std::span<const uint8_t> datagram, SteadyTime now) {
  Impl& m = *impl_;
  if (datagram.size() > kMaxDatagram || !WellFramed(datagram)) return;
  // The filtered copy lives at function scope because the incoming span points into it while
  // OpenSSL reads.
  std::vector<uint8_t> kept;
  if (m.state != DtlsState::kConnected) {
    kept = WithoutData(datagram);
    if (kept.empty()) return;
    datagram = kept;
  }
  if (m.state == DtlsState::kNew) {
    // A server that has not been started yet begins at the client's first hello.
    m.state = DtlsState::kConnecting;
    m.deadline = now + m.config.handshake_timeout;
  }
  // Datagrams that arrive after a close or a failure are dropped here.
  if (m.state != DtlsState::kConnecting && m.state != DtlsState::kConnected) return;
  m.incoming = datagram;
  m.has_incoming = true;
  if (m.state == DtlsState::kConnecting) m.Handshake();
  // Records behind the last handshake message may already be application data.
  if (m.state == DtlsState::kConnected) m.ReadData();
  // The span is valid during this call alone; it is withdrawn so that a later OpenSSL call, such
  // as a retransmission, cannot read a buffer that is gone.
  m.has_incoming = false;
  m.incoming = {};
  m.Flush();
}

std::optional<SteadyTime> DtlsTransport::NextTimeout(SteadyTime now) const {
  const Impl& m = *impl_;
  if (m.state != DtlsState::kConnecting && m.state != DtlsState::kConnected) return std::nullopt;
  std::optional<SteadyTime> t;
  timeval tv{};
  // OpenSSL gives the time left, not a point in time, hence the addition to now. While connecting,
  // the earlier of this and the deadline counts: 400 ms left against a deadline 30 s away gives
  // now + 400 ms.
  if (DTLSv1_get_timeout(m.ssl, &tv) == 1) {
    t = now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  }
  if (m.state == DtlsState::kConnecting) t = t ? std::min(*t, m.deadline) : m.deadline;
  return t;
}

void DtlsTransport::HandleTimeout(SteadyTime now) {
  Impl& m = *impl_;
  if (m.state == DtlsState::kConnecting && now >= m.deadline) {
    m.Fail("dtls: handshake timed out");
  } else if (m.state == DtlsState::kConnecting || m.state == DtlsState::kConnected) {
    ERR_clear_error();
    // An early call does no harm, as OpenSSL returns 0 while its timer has not run out. A repeated
    // flight goes through BioWrite and leaves in the Flush below.
    if (DTLSv1_handle_timeout(m.ssl) < 0 && m.state == DtlsState::kConnecting) {
      m.Fail("dtls: no answer to retransmissions");
    }
  }
  m.Flush();
}

Status DtlsTransport::Send(std::span<const uint8_t> data) {
  Impl& m = *impl_;
  if (m.state != DtlsState::kConnected) return Error("dtls: not connected");
  if (data.empty() || data.size() > 16384) return Error("dtls: bad record size");
  ERR_clear_error();
  const int r = SSL_write(m.ssl, data.data(), static_cast<int>(data.size()));
  // The result is kept in a local because a callback run by Flush may destroy this transport.
  Status result;
  if (r <= 0) result = Error("dtls: write failed: " + LastSslError());
  m.Flush();
  return result;
}

void DtlsTransport::Close() {
  Impl& m = *impl_;
  if (m.state == DtlsState::kConnected) {
    ERR_clear_error();
    SSL_shutdown(m.ssl);
  }
  if (m.state != DtlsState::kFailed) m.state = DtlsState::kClosed;
  // Pending events are dropped before Flush, which then sends the close_notify and runs no state
  // or data callback. A failed association keeps its failed state.
  m.events.clear();
  m.Flush();
}

DtlsState DtlsTransport::state() const { return impl_->state; }
DtlsRole DtlsTransport::role() const { return impl_->config.role; }
std::optional<SrtpProfile> DtlsTransport::srtp_profile() const { return impl_->profile; }

}  // namespace vidaro::rtc
