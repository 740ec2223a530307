// Our DTLS endpoint against OpenSSL's own command-line peers (s_client and s_server) over UDP
// on loopback: the handshake in both roles, use_srtp, the exported SRTP keys compared with the
// peer's own export, and application data both ways.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay/pkg/rtc/dtls/dtls.h"

extern char** environ;

namespace vidaro::rtc {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The peer program with its standard input and output (error folded in) on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }
  int out_fd() const { return out_; }
  void Write(const std::string& s) { ASSERT_EQ(write(in_, s.data(), s.size()), (ssize_t)s.size()); }
  // Takes what the peer printed so far.
  void Read() {
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  }
  // The rest of the line after `key`, once printed.
  std::optional<std::string> After(const std::string& key) const {
    auto at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    auto end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return text.substr(at + key.size(), end - at - key.size());
  }
  std::string text;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// A certificate of the peer's own, made by the openssl program, and its fingerprint.
struct PeerCert {
  fs::path dir;
  std::string fingerprint;
  explicit PeerCert(const std::string& key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1") {
    char tmpl[] = "/tmp/rtc_dtls_XXXXXX";
    dir = mkdtemp(tmpl);
    const std::string cmd = "openssl req -x509 " + key + " -nodes -subj /CN=peer -days 2 -keyout " +
                            (dir / "k.pem").string() + " -out " + (dir / "c.pem").string() +
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    FILE* f = std::fopen((dir / "c.pem").c_str(), "r");
    if (f == nullptr) return;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (x != nullptr && X509_digest(x, EVP_sha256(), md, &n) == 1) {
      fingerprint = FormatFingerprint({md, n});
    }
    X509_free(x);
  }
  ~PeerCert() { fs::remove_all(dir); }
};

std::string Hex(const std::vector<uint8_t>& v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : v) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// The exporter output in RFC 5764 order, rebuilt from our two halves.
std::string Exported(const SrtpKeys& k, DtlsRole role) {
  const size_t key = SrtpKeySize(k.profile);
  const auto& client = role == DtlsRole::kClient ? k.local : k.remote;
  const auto& server = role == DtlsRole::kClient ? k.remote : k.local;
  std::vector<uint8_t> out(client.begin(), client.begin() + key);
  out.insert(out.end(), server.begin(), server.begin() + key);
  out.insert(out.end(), client.begin() + key, client.end());
  out.insert(out.end(), server.begin() + key, server.end());
  return Hex(out);
}

// Our endpoint on a UDP socket of its own; the peer's address is learnt from what arrives,
// or given.
struct Endpoint {
  int fd = -1;
  sockaddr_in peer{};
  bool have_peer = false;
  std::unique_ptr<DtlsTransport> dtls;
  std::optional<SrtpKeys> keys;
  bool connected = false;
  std::string received;
  std::string error;

  explicit Endpoint(DtlsConfig cfg) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    DtlsTransport::Callbacks cb;
    cb.send = [this](std::span<const uint8_t> d) {
      if (have_peer) {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      }
    };
    cb.on_connected = [this](const std::optional<SrtpKeys>& k) {
      connected = true;
      keys = k;
    };
    cb.on_data = [this](std::span<const uint8_t> d) {
      received.append(reinterpret_cast<const char*>(d.data()), d.size());
    };
    cb.on_state = [this](DtlsState, const tiltara::Error* e) {
      if (e != nullptr) error = e->text();
    };
    auto t = DtlsTransport::Create(std::move(cfg), std::move(cb));
    EXPECT_TRUE(t.ok()) << t.error().text();
    if (t.ok()) dtls = std::move(*t);
  }
  ~Endpoint() { close(fd); }
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // Serves the socket, the timers and the peer's output until `done` or the bound.
  bool RunUntil(Child& child, const std::function<bool()>& done,
                std::chrono::milliseconds bound = 15s) {
    const auto end = Clock::now() + bound;
    while (!done()) {
      const auto now = Clock::now();
      if (now > end) return false;
      auto wait = 20ms;
      if (auto t = dtls->NextTimeout(now)) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*t - now));
        if (*t <= now) dtls->HandleTimeout(now);
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {child.out_fd(), POLLIN, 0}};
      poll(fds, 2, static_cast<int>(std::max<long>(wait.count(), 0)));
      uint8_t buf[DtlsTransport::kMaxDatagram];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n;
      while ((n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
        if (!have_peer) {
          peer = from;
          have_peer = true;
        }
        dtls->Feed({buf, static_cast<size_t>(n)}, Clock::now());
        len = sizeof from;
      }
      child.Read();
    }
    return true;
  }
};

struct Case {
  const char* name;
  SrtpProfile profile;
  size_t export_len;
  const char* key;  // the peer's key, as openssl req takes it
};
const Case kCases[] = {
    {"gcm", SrtpProfile::kAeadAes128Gcm, 56, "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1"},
    {"cm_sha1_80", SrtpProfile::kAes128CmSha1_80, 60,
     "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1"},
    {"rsa_peer", SrtpProfile::kAeadAes128Gcm, 56, "-newkey rsa:2048"},
};

class OpenSslPeer : public ::testing::TestWithParam<Case> {};

TEST_P(OpenSslPeer, OursServesTheirClient) {
  const Case& c = GetParam();
  PeerCert cert(c.key);
  ASSERT_FALSE(cert.fingerprint.empty()) << "openssl could not make a certificate";
  DtlsConfig cfg;
  cfg.role = DtlsRole::kServer;
  cfg.remote_fingerprint = cert.fingerprint;
  Endpoint ours(cfg);
  Child peer({"openssl", "s_client", "-dtls1_2", "-connect",
              "127.0.0.1:" + std::to_string(ours.port()), "-use_srtp",
              std::string(SrtpProfileName(c.profile)), "-keymatexport", "EXTRACTOR-dtls_srtp",
              "-keymatexportlen", std::to_string(c.export_len), "-cert",
              (cert.dir / "c.pem").string(), "-key", (cert.dir / "k.pem").string()});
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(
      ours.RunUntil(peer, [&] { return ours.connected && peer.After("Keying material: "); }))
      << ours.error << "\n"
      << peer.text;
  ASSERT_TRUE(ours.keys);
  EXPECT_EQ(ours.keys->profile, c.profile);
  EXPECT_EQ(*peer.After("Keying material: "), Exported(*ours.keys, DtlsRole::kServer));
  EXPECT_EQ(*peer.After("SRTP Extension negotiated, profile="), SrtpProfileName(c.profile));
  peer.Write("from their side\n");
  const std::string ping = "from our side\n";
  ASSERT_TRUE(ours.dtls->Send({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()}).ok());
  EXPECT_TRUE(ours.RunUntil(peer, [&] {
    return ours.received == "from their side\n" && peer.text.find(ping) != std::string::npos;
  })) << peer.text;
}

TEST_P(OpenSslPeer, OursDialsTheirServer) {
  const Case& c = GetParam();
  PeerCert cert(c.key);
  ASSERT_FALSE(cert.fingerprint.empty()) << "openssl could not make a certificate";
  Child peer({"openssl", "s_server", "-dtls1_2", "-accept", "127.0.0.1:0", "-use_srtp",
              std::string(SrtpProfileName(c.profile)), "-keymatexport", "EXTRACTOR-dtls_srtp",
              "-keymatexportlen", std::to_string(c.export_len), "-cert",
              (cert.dir / "c.pem").string(), "-key", (cert.dir / "k.pem").string()});
  ASSERT_TRUE(peer.ok());
  DtlsConfig cfg;
  cfg.role = DtlsRole::kClient;
  cfg.remote_fingerprint = cert.fingerprint;
  Endpoint ours(cfg);
  ASSERT_TRUE(ours.RunUntil(peer, [&] { return peer.After("ACCEPT 127.0.0.1:").has_value(); }))
      << peer.text;
  ours.peer.sin_family = AF_INET;
  ours.peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ours.peer.sin_port = htons(static_cast<uint16_t>(std::stoi(*peer.After("ACCEPT 127.0.0.1:"))));
  ours.have_peer = true;
  ours.dtls->Start(Clock::now());
  ASSERT_TRUE(
      ours.RunUntil(peer, [&] { return ours.connected && peer.After("Keying material: "); }))
      << ours.error << "\n"
      << peer.text;
  ASSERT_TRUE(ours.keys);
  EXPECT_EQ(ours.keys->profile, c.profile);
  EXPECT_EQ(*peer.After("Keying material: "), Exported(*ours.keys, DtlsRole::kClient));
  peer.Write("from their side\n");
  const std::string ping = "from our side\n";
  ASSERT_TRUE(ours.dtls->Send({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()}).ok());
  EXPECT_TRUE(ours.RunUntil(peer, [&] {
    return ours.received == "from their side\n" && peer.text.find(ping) != std::string::npos;
  })) << peer.text;
}

TEST(OpenSslPeerCheck, UnwelcomeClientsAreRefused) {
  PeerCert cert;
  ASSERT_FALSE(cert.fingerprint.empty());
  auto other = Certificate::Generate();
  ASSERT_TRUE(other.ok());
  struct Refusal {
    const char* name;
    std::string expect;  // the fingerprint our side expects
    bool send_cert;
    std::string error_prefix;
  } cases[] = {
      {"wrong_certificate", (*other)->fingerprint(), true, "dtls: remote fingerprint mismatch"},
      {"no_certificate", cert.fingerprint, false, "dtls: handshake failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DtlsConfig cfg;
    cfg.role = DtlsRole::kServer;
    cfg.remote_fingerprint = c.expect;
    Endpoint ours(cfg);
    std::vector<std::string> argv = {"openssl",
                                     "s_client",
                                     "-dtls1_2",
                                     "-connect",
                                     "127.0.0.1:" + std::to_string(ours.port()),
                                     "-use_srtp",
                                     "SRTP_AEAD_AES_128_GCM"};
    if (c.send_cert) {
      argv.insert(argv.end(),
                  {"-cert", (cert.dir / "c.pem").string(), "-key", (cert.dir / "k.pem").string()});
    }
    Child peer(argv);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(ours.RunUntil(peer, [&] { return !ours.error.empty(); })) << peer.text;
    EXPECT_EQ(ours.error.substr(0, c.error_prefix.size()), c.error_prefix) << ours.error;
    EXPECT_FALSE(ours.connected);
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, OpenSslPeer, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vidaro::rtc
