// Our transports against each other on loopback, a scripted ICE-TCP peer, hostile packets on
// the shared port, and Debian's coturn as STUN and TURN server.
#include "relay/pkg/rtc/ice_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "relay/core/net.h"
#include "relay/pkg/rtc/stun.h"
#include "relay/pkg/rtc/stun_client.h"
#include "support/coturn.h"

namespace vidaro::rtc {
namespace {

using namespace std::chrono_literals;

IceSettings LoopbackSettings(std::vector<std::string> networks = {"udp4"}) {
  IceSettings s;
  s.filters.loopback = true;
  s.filters.ips = std::vector<std::string>{"127.0.0.1"};
  s.filters.networks = std::move(networks);
  return s;
}

// What one transport told its owner, for the test thread to wait on.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Candidate> candidates;
  bool gathered = false;
  std::vector<TransportState> states;
  std::optional<CandidatePair> pair;
  std::deque<std::vector<uint8_t>> received;

  template <class Pred>
  bool Wait(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }
  bool Has(TransportState s) { return std::find(states.begin(), states.end(), s) != states.end(); }
};

struct Peer {
  std::shared_ptr<IceTransport> t;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  Peer(const IceSettings& settings, bool controlling, std::vector<IceServer> servers = {}) {
    t = IceTransport::Create(settings, std::move(servers), controlling);
    auto s = seen;
    t->OnStateChange([s](TransportState st) {
      std::lock_guard lock(s->mu);
      s->states.push_back(st);
      s->cv.notify_all();
    });
    t->OnSelectedPair([s](const CandidatePair& p) {
      std::lock_guard lock(s->mu);
      s->pair = p;
      s->cv.notify_all();
    });
    t->OnReceive([s](std::span<const uint8_t> b) {
      std::lock_guard lock(s->mu);
      s->received.emplace_back(b.begin(), b.end());
      s->cv.notify_all();
    });
  }
  ~Peer() {
    t->Close();
    seen->Wait([&] { return seen->Has(TransportState::kClosed); }, 5s);
  }
  bool Connected() {
    return seen->Wait([&] { return seen->Has(TransportState::kConnected); });
  }
  bool Got(const std::vector<uint8_t>& want) {
    return seen->Wait([&] {
      return std::find(seen->received.begin(), seen->received.end(), want) != seen->received.end();
    });
  }
};

// Trickles each side's candidates to the other, as signalling would.
void Join(Peer& a, Peer& b) {
  a.t->SetRemoteCredentials(b.t->LocalCredentials().ufrag, b.t->LocalCredentials().pwd);
  b.t->SetRemoteCredentials(a.t->LocalCredentials().ufrag, a.t->LocalCredentials().pwd);
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto seen = from->seen;
    std::weak_ptr<IceTransport> other = to->t;
    from->t->OnLocalCandidate([seen, other](const std::optional<Candidate>& c) {
      std::lock_guard lock(seen->mu);
      if (c) {
        seen->candidates.push_back(*c);
        if (auto o = other.lock()) o->AddRemoteCandidate(*c);
      } else {
        seen->gathered = true;
        if (auto o = other.lock()) o->EndOfRemoteCandidates();
      }
      seen->cv.notify_all();
    });
  }
  a.t->Gather();
  b.t->Gather();
}

// A DTLS record header (13 bytes) and an RTP header: the shortest packets the transport passes on.
const std::vector<uint8_t> kDtls = {22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
const std::vector<uint8_t> kRtp = {0x80, 96, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4};

TEST(IceTransport, OwnSocketsMeetSharedPort) {
  auto mux = UdpMux::Listen("127.0.0.1", 0, LoopbackSettings().filters);
  ASSERT_TRUE(mux) << mux.error().text();
  IceSettings shared = LoopbackSettings();
  shared.udp_mux = *mux;
  // Several answering transports share the port; each offering one has sockets of its own.
  std::vector<std::unique_ptr<Peer>> offer, answer;
  for (int i = 0; i < 5; ++i) {
    offer.push_back(std::make_unique<Peer>(LoopbackSettings(), true));
    answer.push_back(std::make_unique<Peer>(shared, false));
    Join(*offer.back(), *answer.back());
  }
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(offer[i]->Connected());
    ASSERT_TRUE(answer[i]->Connected());
    {
      std::lock_guard lock(answer[i]->seen->mu);
      ASSERT_FALSE(answer[i]->seen->candidates.empty());
      EXPECT_EQ(answer[i]->seen->candidates.front().port, (*mux)->port());
      EXPECT_EQ(answer[i]->seen->pair->local.port, (*mux)->port());
    }
    std::vector<uint8_t> mine = kDtls;
    mine.push_back(static_cast<uint8_t>(i));
    ASSERT_TRUE(offer[i]->t->Send(mine).ok());
    ASSERT_TRUE(answer[i]->t->Send(kRtp).ok());
    EXPECT_TRUE(answer[i]->Got(mine));
    EXPECT_TRUE(offer[i]->Got(kRtp));
  }
  // Every answering transport got its own offerer's packet and no other.
  for (int i = 0; i < 5; ++i) {
    std::lock_guard lock(answer[i]->seen->mu);
    for (const auto& p : answer[i]->seen->received) EXPECT_EQ(p.back(), i);
  }
  answer.clear();
  offer.clear();
  (*mux)->Close();
}

TEST(IceTransport, DeadlinesReachFailed) {
  IceSettings quick = LoopbackSettings();
  quick.agent.connect_timeout = 1500ms;
  quick.agent.consent_interval = 200ms;
  quick.agent.disconnected_after = 600ms;
  quick.agent.consent_lost_after = 1500ms;
  {
    SCOPED_TRACE("peer never answers");
    Peer a(quick, true), silent(LoopbackSettings(), false);
    a.t->SetRemoteCredentials("silentpeer", "silentpeerpasswordxxxxxx");
    a.t->Gather();
    silent.t->OnLocalCandidate([&a](const std::optional<Candidate>& c) {
      if (c) a.t->AddRemoteCandidate(*c);  // a checks a socket whose owner knows nobody
    });
    silent.t->Gather();
    EXPECT_TRUE(a.seen->Wait([&] { return a.seen->Has(TransportState::kFailed); }, 10s));
    EXPECT_FALSE(a.seen->Has(TransportState::kConnected));
  }
  {
    SCOPED_TRACE("consent lost");
    Peer a(quick, true);
    auto b = std::make_unique<Peer>(quick, false);
    Join(a, *b);
    ASSERT_TRUE(a.Connected() && b->Connected());
    b.reset();  // closes: a's consent checks go unanswered
    ASSERT_TRUE(a.seen->Wait([&] { return a.seen->Has(TransportState::kFailed); }, 10s));
    std::lock_guard lock(a.seen->mu);
    const std::vector<TransportState> tail(a.seen->states.end() - 2, a.seen->states.end());
    EXPECT_EQ(tail, (std::vector{TransportState::kDisconnected, TransportState::kFailed}));
    EXPECT_FALSE(a.t->Send(kRtp).ok());
  }
}

TEST(IceTransport, SharedPortPerLocalAddress) {
  // A free port, then one mux socket per local address on it.
  uint16_t port = 0;
  {
    auto probe = UdpMux::Listen("127.0.0.1", 0, LoopbackSettings().filters);
    ASSERT_TRUE(probe);
    port = (*probe)->port();
    (*probe)->Close();
  }
  tiltara::Result<std::shared_ptr<UdpMux>> mux = tiltara::Error("");
  for (int i = 0; i < 50 && !mux; ++i) {
    mux = UdpMux::Listen("", port, LoopbackSettings().filters);  // the old socket may linger
    if (!mux) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(mux) << mux.error().text();
  EXPECT_EQ((*mux)->port(), port);
  IceSettings shared = LoopbackSettings();
  shared.udp_mux = *mux;
  Peer a(LoopbackSettings(), true), b(shared, false);
  Join(a, b);
  ASSERT_TRUE(a.Connected() && b.Connected());
  EXPECT_EQ(b.seen->pair->local.port, port);
  EXPECT_EQ(a.seen->pair->remote.port, port);
  (*mux)->Close();
}

TEST(IceTransport, Ipv6Loopback) {
  IceSettings six;
  six.filters.loopback = true;
  six.filters.ips = std::vector<std::string>{"::1"};
  six.filters.networks = {"udp6"};
  auto mux = UdpMux::Listen("::1", 0, six.filters);
  ASSERT_TRUE(mux) << mux.error().text();
  IceSettings shared = six;
  shared.udp_mux = *mux;
  Peer a(six, true), b(shared, false);
  Join(a, b);
  ASSERT_TRUE(a.Connected() && b.Connected());
  EXPECT_EQ(a.seen->pair->remote.address, "::1");
  ASSERT_TRUE(a.t->Send(kDtls).ok());
  EXPECT_TRUE(b.Got(kDtls));
  (*mux)->Close();
}

// A blocking UDP or TCP socket on loopback for scripted peers.
struct Sock {
  int fd = -1;
  explicit Sock(int type) : fd(::socket(AF_INET, type, 0)) {
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Sock() { ::close(fd); }
  sockaddr_in To(uint16_t port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void SendTo(uint16_t port, const std::vector<uint8_t>& b) const {
    auto a = To(port);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  bool Connect(uint16_t port) const {
    auto a = To(port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Another loopback address as the source, as another host would be.
  bool BindTo(const char* ip) const {
    sockaddr_in a = To(0);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void SendFrame(const std::vector<uint8_t>& b) const {
    std::vector<uint8_t> f = {static_cast<uint8_t>(b.size() >> 8), static_cast<uint8_t>(b.size())};
    f.insert(f.end(), b.begin(), b.end());
    ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
  }
  bool ReadAll(uint8_t* p, size_t n, std::chrono::steady_clock::time_point end) const {
    size_t at = 0;
    while (at < n && std::chrono::steady_clock::now() < end) {
      ssize_t r = ::recv(fd, p + at, n - at, 0);
      if (r == 0) return false;
      if (r > 0) at += static_cast<size_t>(r);
    }
    return at == n;
  }
  // The next RFC 4571 frame; nullopt when the peer closed or nothing came in time. A frame
  // whose length came just before the limit is still read whole: giving up there would leave
  // its body to be taken for the next frame's length.
  std::optional<std::vector<uint8_t>> ReadFrame(std::chrono::milliseconds limit = 5s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    uint8_t h[2];
    if (!ReadAll(h, 1, end) || !ReadAll(h + 1, 1, std::chrono::steady_clock::now() + 5s)) {
      return std::nullopt;
    }
    std::vector<uint8_t> b((h[0] << 8) | h[1]);
    if (!ReadAll(b.data(), b.size(), std::chrono::steady_clock::now() + 5s)) return std::nullopt;
    return b;
  }
  bool Closed(std::chrono::milliseconds limit = 15s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    uint8_t b[256];
    while (std::chrono::steady_clock::now() < end) {
      ssize_t r = ::recv(fd, b, sizeof b, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
  }
};

std::vector<uint8_t> Check(const IceCredentials& remote, const std::string& local_ufrag,
                           bool nominate) {
  stun::Builder b(stun::kBinding, stun::Class::kRequest, stun::NewTxId());
  b.AddText(stun::kUsername, remote.ufrag + ":" + local_ufrag)
      .AddU32(stun::kPriority, 1845501695)
      .AddU64(stun::kIceControlling, 0xffffffffffffffffull);
  if (nominate) b.AddFlag(stun::kUseCandidate);
  return b.AddIntegrity(stun::KeyOf(remote.pwd)).AddFingerprint().Take();
}

// A transport on the shared TCP listener `tcp`, whose remote is a scripted peer with `mine` as
// its credentials.
std::unique_ptr<Peer> OnTcpListener(const std::shared_ptr<TcpMux>& tcp,
                                    const IceCredentials& mine) {
  IceSettings s = LoopbackSettings({"tcp4"});
  s.tcp_mux = tcp;
  auto p = std::make_unique<Peer>(s, false);
  p->t->SetRemoteCredentials(mine.ufrag, mine.pwd);
  return p;
}

// The same on a shared TCP listener of its own.
std::unique_ptr<Peer> OnOwnTcpListener(std::shared_ptr<TcpMux>& tcp, const IceCredentials& mine) {
  auto listener = TcpMux::Listen("127.0.0.1", 0);
  EXPECT_TRUE(listener) << listener.error().text();
  if (!listener) return nullptr;
  tcp = *listener;
  return OnTcpListener(tcp, mine);
}

TEST(IceTransport, PassiveTcpOnSharedListener) {
  std::shared_ptr<TcpMux> tcp;
  const IceCredentials mine{"scriptpeer", "scriptpeerpasswordxxxxxx"};
  auto owned = OnOwnTcpListener(tcp, mine);
  ASSERT_TRUE(owned);
  Peer& p = *owned;
  p.t->OnLocalCandidate([seen = p.seen](const std::optional<Candidate>& c) {
    std::lock_guard lock(seen->mu);
    if (c) seen->candidates.push_back(*c);
    seen->gathered = !c;
    seen->cv.notify_all();
  });
  p.t->Gather();
  ASSERT_TRUE(p.seen->Wait([&] { return p.seen->gathered; }));
  {
    std::lock_guard lock(p.seen->mu);
    ASSERT_EQ(p.seen->candidates.size(), 1u);
    EXPECT_EQ(p.seen->candidates[0].Line().find("tcptype passive") != std::string::npos, true);
    EXPECT_EQ(p.seen->candidates[0].port, tcp->port());
  }
  const IceCredentials theirs = p.t->LocalCredentials();

  {
    SCOPED_TRACE("unknown ufrag");
    Sock c(SOCK_STREAM);
    ASSERT_TRUE(c.Connect(tcp->port()));
    c.SendFrame(Check({"nobody", theirs.pwd}, mine.ufrag, false));
    EXPECT_TRUE(c.Closed());
  }
  {
    SCOPED_TRACE("known ufrag, wrong password");
    Sock c(SOCK_STREAM);
    ASSERT_TRUE(c.Connect(tcp->port()));
    c.SendFrame(Check({theirs.ufrag, "wrongpasswordxxxxxxxxxxx"}, mine.ufrag, false));
    EXPECT_TRUE(c.Closed());
  }
  {
    SCOPED_TRACE("not stun");
    Sock c(SOCK_STREAM);
    ASSERT_TRUE(c.Connect(tcp->port()));
    c.SendFrame(kDtls);
    EXPECT_TRUE(c.Closed());
  }

  Sock c(SOCK_STREAM);
  ASSERT_TRUE(c.Connect(tcp->port()));
  c.SendFrame(Check(theirs, mine.ufrag, true));
  // Our answer, then the transport's triggered check over the same connection.
  bool answered = false, connected = false;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!connected && std::chrono::steady_clock::now() < end) {
    auto f = c.ReadFrame(500ms);
    if (!f) continue;
    auto m = stun::Parse(*f);
    ASSERT_TRUE(m);
    if (m->cls() == stun::Class::kSuccess) {
      EXPECT_TRUE(m->CheckIntegrity(stun::KeyOf(theirs.pwd)));
      answered = true;
    } else if (m->cls() == stun::Class::kRequest) {
      EXPECT_TRUE(m->CheckIntegrity(stun::KeyOf(mine.pwd)));
      EXPECT_EQ(m->Text(stun::kUsername), mine.ufrag + ":" + theirs.ufrag);
      sockaddr_in me{};
      socklen_t len = sizeof me;
      getsockname(c.fd, reinterpret_cast<sockaddr*>(&me), &len);
      stun::Builder b(stun::kBinding, stun::Class::kSuccess, m->tx());
      b.AddXorAddress(stun::kXorMappedAddress, *Address::Parse("127.0.0.1", ntohs(me.sin_port)))
          .AddIntegrity(stun::KeyOf(mine.pwd))
          .AddFingerprint();
      c.SendFrame(b.Take());
      connected = p.seen->Wait([&] { return p.seen->Has(TransportState::kConnected); }, 2s);
    }
  }
  EXPECT_TRUE(answered);
  ASSERT_TRUE(connected);
  EXPECT_EQ(p.seen->pair->local.protocol, Protocol::kTcp);
  ASSERT_TRUE(p.t->Send(kRtp).ok());
  std::optional<std::vector<uint8_t>> got;
  for (int i = 0; i < 10 && got != kRtp; ++i)
    got = c.ReadFrame(1s);  // consent checks may come first
  EXPECT_EQ(got, kRtp);
  c.SendFrame(kDtls);
  EXPECT_TRUE(p.Got(kDtls));
  tcp->Close();
}

TEST(IceTransport, SharedPortDropsWhatNobodyOwns) {
  auto mux = UdpMux::Listen("127.0.0.1", 0, LoopbackSettings().filters);
  ASSERT_TRUE(mux);
  IceSettings shared = LoopbackSettings();
  shared.udp_mux = *mux;
  Peer a(LoopbackSettings(), true), b(shared, false);
  Join(a, b);
  ASSERT_TRUE(a.Connected() && b.Connected());
  const IceCredentials bc = b.t->LocalCredentials();
  Sock hostile(SOCK_DGRAM);
  std::vector<std::vector<uint8_t>> junk = {
      {},
      std::vector<uint8_t>(65000, 0x16),
      Check({"nobody", bc.pwd}, "x", true),
      Check({bc.ufrag, "wrongpassword"}, "x", true),
      kDtls,
      kRtp,
  };
  auto cut = Check(bc, "x", true);
  cut.resize(cut.size() - 5);
  junk.push_back(cut);
  for (int round = 0; round < 20; ++round) {
    for (const auto& j : junk) hostile.SendTo((*mux)->port(), j);
  }
  // Nothing from the stranger reached the transport, which still carries its own traffic.
  ASSERT_TRUE(a.t->Send(kRtp).ok());
  EXPECT_TRUE(b.Got(kRtp));
  std::lock_guard lock(b.seen->mu);
  EXPECT_EQ(b.seen->received.size(), 1u);
  EXPECT_FALSE(b.seen->Has(TransportState::kFailed));
  uint8_t reply[2048];
  EXPECT_LT(::recv(hostile.fd, reply, sizeof reply, 0), 1);  // and it got no answer
}

// libnice answers checks with the request's USERNAME in them ("its ufrag:ours"): on the shared
// port such an answer still reaches the transport that asked, which then connects.
TEST(IceTransport, SharedPortTakesAnswersThatEchoTheUsername) {
  auto mux = UdpMux::Listen("127.0.0.1", 0, LoopbackSettings().filters);
  ASSERT_TRUE(mux);
  IceSettings shared = LoopbackSettings();
  shared.udp_mux = *mux;
  Peer p(shared, false);
  const IceCredentials mine{"echoingpeerufrag", "echoingpeerpasswordxxxxx"};
  const IceCredentials theirs = p.t->LocalCredentials();
  Sock peer(SOCK_DGRAM);
  ASSERT_TRUE(peer.BindTo("127.0.0.1"));
  sockaddr_in me{};
  socklen_t len = sizeof me;
  getsockname(peer.fd, reinterpret_cast<sockaddr*>(&me), &len);
  const uint16_t my_port = ntohs(me.sin_port);
  p.t->SetRemoteCredentials(mine.ufrag, mine.pwd);
  auto c = ParseCandidate("candidate:1 1 udp 2130706431 127.0.0.1 " + std::to_string(my_port) +
                          " typ host");
  ASSERT_TRUE(c);
  p.t->AddRemoteCandidate(*c);
  p.t->Gather();
  peer.SendTo((*mux)->port(), Check(theirs, mine.ufrag, true));

  int answered = 0;
  bool connected = false;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!connected && std::chrono::steady_clock::now() < end) {
    uint8_t buf[2048];
    const ssize_t n = ::recv(peer.fd, buf, sizeof buf, 0);
    if (n > 0) {
      auto m = stun::Parse(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (m && m->cls() == stun::Class::kRequest) {
        const auto user = m->Text(stun::kUsername);
        ASSERT_TRUE(user);
        stun::Builder b(stun::kBinding, stun::Class::kSuccess, m->tx());
        b.AddText(stun::kUsername, *user)
            .AddXorAddress(stun::kXorMappedAddress, *Address::Parse("127.0.0.1", 1))
            .AddIntegrity(stun::KeyOf(mine.pwd))
            .AddFingerprint();
        peer.SendTo((*mux)->port(), b.Take());
        ++answered;
      }
    }
    connected = p.seen->Wait([&] { return p.seen->Has(TransportState::kConnected); }, 50ms);
  }
  EXPECT_GT(answered, 0);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(p.t->Send(kRtp).ok());
  std::optional<std::vector<uint8_t>> got;
  for (int i = 0; i < 10 && got != kRtp; ++i) {  // consent checks may come first
    uint8_t buf[2048];
    const ssize_t n = ::recv(peer.fd, buf, sizeof buf, 0);
    if (n > 0) got = std::vector<uint8_t>(buf, buf + n);
  }
  EXPECT_EQ(got, kRtp);
}

boost::asio::awaitable<void> BindInto(std::shared_ptr<std::promise<tiltara::Result<Address>>> out,
                                      std::string host, uint16_t port,
                                      std::chrono::milliseconds timeout) {
  out->set_value(co_await StunBinding(host, port, timeout));
}

tiltara::Result<Address> BindBlocking(std::string host, uint16_t port,
                                      std::chrono::milliseconds timeout) {
  auto out = std::make_shared<std::promise<tiltara::Result<Address>>>();
  auto f = out->get_future();
  boost::asio::co_spawn(core::IoContext(), BindInto(out, host, port, timeout),
                        boost::asio::detached);
  return f.get();
}

// Debian's coturn on loopback, started and stopped by the test.
class Coturn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ready once it answers a Binding request.
    const std::string failed = coturn_.Start([](uint16_t port) {
      return BindBlocking("127.0.0.1", port, 300ms).ok();
    });
    ASSERT_EQ(failed, "");
    port_ = coturn_.port();
  }
  tiltara::Result<Address> Bind(std::chrono::milliseconds timeout) {
    return BindBlocking("127.0.0.1", port_, timeout);
  }
  IceServer Turn(std::string password = "s3cret") {
    return {{"turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"}, "tiltara", password};
  }
  tiltara::testing::CoturnProcess coturn_;
  uint16_t port_ = 0;
};

TEST_F(Coturn, BindingClientLearnsItsAddress) {
  auto a = Bind(3s);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Ip(), "127.0.0.1");
  EXPECT_NE(a->port, 0);
  // Nobody listening: the client gives up at its deadline.
  auto none = BindBlocking("127.0.0.1", 9, 700ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), tiltara::ErrorKind::kTimeout);
}

TEST_F(Coturn, RelayCandidatesCarryTheConnection) {
  // a gathers nothing of its own: only coturn's relayed address.
  IceSettings relay_only = LoopbackSettings({});
  Peer a(relay_only, true, {Turn()});
  Peer b(LoopbackSettings(), false);
  Join(a, b);
  ASSERT_TRUE(a.Connected());
  ASSERT_TRUE(b.Connected());
  EXPECT_EQ(a.seen->pair->local.type, CandidateType::kRelay);
  EXPECT_EQ(b.seen->pair->remote.type, CandidateType::kRelay);
  ASSERT_TRUE(a.t->Send(kDtls).ok());
  ASSERT_TRUE(b.t->Send(kRtp).ok());
  EXPECT_TRUE(b.Got(kDtls));
  EXPECT_TRUE(a.Got(kRtp));
}

// Gathering until its end marker; what came before it.
void StartGather(Peer& p) {
  p.t->OnLocalCandidate([seen = p.seen](const std::optional<Candidate>& c) {
    std::lock_guard lock(seen->mu);
    if (c) seen->candidates.push_back(*c);
    seen->gathered = !c;
    seen->cv.notify_all();
  });
  p.t->Gather();
}

std::vector<Candidate> GatherAll(Peer& p, std::chrono::milliseconds limit = 10s,
                                 bool start = true) {
  if (start) StartGather(p);
  EXPECT_TRUE(p.seen->Wait([&] { return p.seen->gathered; }, limit));
  std::lock_guard lock(p.seen->mu);
  return p.seen->candidates;
}

TEST_F(Coturn, ServerAnswersReachTransportsOnTheSharedPort) {
  auto mux = UdpMux::Listen("127.0.0.1", 0, LoopbackSettings().filters);
  ASSERT_TRUE(mux);
  IceSettings s = LoopbackSettings();
  s.udp_mux = *mux;
  s.server_timeout = 60s;  // so only an answer ends gathering within the wait
  s.stun_timeout = 60s;
  const IceServer stun{{"stun:127.0.0.1:" + std::to_string(port_)}, "", ""};
  // Several transports ask the same server through the one socket at once.
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(std::make_unique<Peer>(s, false, std::vector{stun}));
  for (auto& p : peers) StartGather(*p);
  for (auto& p : peers) {
    auto c = GatherAll(*p, 10s, false);
    // On loopback the server sees the host address itself: no separate candidate for it.
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].type, CandidateType::kHost);
  }
  peers.clear();
  (*mux)->Close();
}

TEST(IceTransport, SilentServersEndGatheringAtTheirDeadline) {
  Sock silent(SOCK_DGRAM);
  sockaddr_in a = silent.To(0);
  ASSERT_EQ(::bind(silent.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(silent.fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  IceSettings s = LoopbackSettings();
  s.server_timeout = 1s;
  s.udp_ports = std::pair<uint16_t, uint16_t>{40000, 40999};
  Peer p(s, true, {{{"stun:" + where, "turn:" + where}, "user", "pass"}});
  auto c = GatherAll(p);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_GE(c[0].port, 40000);
  EXPECT_LE(c[0].port, 40999);
}

// A network with a default route and no way out: the STUN server never answers, and gathering
// ends with the host candidates long before a TURN server's time-out would.
TEST(IceTransport, SilentStunServerDoesNotHoldGathering) {
  Sock silent(SOCK_DGRAM);
  sockaddr_in a = silent.To(0);
  ASSERT_EQ(::bind(silent.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(silent.fd, reinterpret_cast<sockaddr*>(&a), &len);
  IceSettings s = LoopbackSettings();
  ASSERT_GE(s.server_timeout, 5s);
  Peer p(s, true, {{{"stun:127.0.0.1:" + std::to_string(ntohs(a.sin_port))}, "", ""}});
  auto c = GatherAll(p, 3s);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].type, CandidateType::kHost);
  uint8_t b[2048];
  EXPECT_GT(::recv(silent.fd, b, sizeof b, 0), 0);  // it was asked
}

// Connections that say nothing, from one host or from many, hold the port's unclaimed places;
// a peer from a host that holds none still gets its check answered.
TEST(IceTransport, SilentTcpConnectionsLeaveRoomForAnotherHost) {
  struct Case {
    const char* name;
    int hosts;  // 127.0.0.2 and on
    int each;
  };
  for (const Case& k : {Case{"one host, more than it may hold", 1, 200},
                        Case{"sixteen hosts, as many as the port keeps", 16, 8},
                        Case{"twenty hosts, more than the port keeps", 20, 8}}) {
    SCOPED_TRACE(k.name);
    std::shared_ptr<TcpMux> tcp;
    const IceCredentials mine{"scriptpeer", "scriptpeerpasswordxxxxxx"};
    auto owned = OnOwnTcpListener(tcp, mine);
    ASSERT_TRUE(owned);
    Peer& p = *owned;
    ASSERT_EQ(GatherAll(p).size(), 1u);
    const IceCredentials theirs = p.t->LocalCredentials();
    std::vector<std::unique_ptr<Sock>> idle;
    for (int h = 0; h < k.hosts; ++h) {
      const std::string from = "127.0.0." + std::to_string(2 + h);
      for (int i = 0; i < k.each; ++i) {
        idle.push_back(std::make_unique<Sock>(SOCK_STREAM));
        ASSERT_TRUE(idle.back()->BindTo(from.c_str()));
        ASSERT_TRUE(idle.back()->Connect(tcp->port()));
      }
    }
    // A host past its share is closed at once.
    if (k.each > 8) {
      ASSERT_TRUE(idle.back()->Closed());
    }
    // The port takes connections in order: by the time it takes the peer's, it holds these.
    Sock c(SOCK_STREAM);
    ASSERT_TRUE(c.Connect(tcp->port()));
    c.SendFrame(Check(theirs, mine.ufrag, false));
    std::optional<std::vector<uint8_t>> reply;
    for (int i = 0; i < 5 && !reply; ++i) reply = c.ReadFrame(1s);
    ASSERT_TRUE(reply) << "the connection was dropped";
    auto m = stun::Parse(*reply);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cls(), stun::Class::kSuccess);
    EXPECT_TRUE(m->CheckIntegrity(stun::KeyOf(theirs.pwd)));
    tcp->Close();
  }
}

// A page opens one connection per peer connection on the shared port, every one of them before
// its first check on any (as a browser on a busy machine does); each check is answered, also
// while other hosts flood the port, before the page's connections and after them, with
// connections that say nothing.
TEST(IceTransport, BurstOfTcpConnectionsFromOneHostIsAnswered) {
  struct Case {
    const char* name;
    int connections;
    int flooding_hosts;  // 127.0.0.2 and on
  };
  constexpr int kFloodEach = 100;  // connections of a flooding host before the burst and after
  for (const Case& k : {Case{"twenty", 20, 0}, Case{"fifty", 50, 0},
                        Case{"twenty while three hosts flood the port", 20, 3}}) {
    SCOPED_TRACE(k.name);
    auto listener = TcpMux::Listen("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().text();
    const std::shared_ptr<TcpMux> tcp = *listener;
    const IceCredentials mine{"scriptpeer", "scriptpeerpasswordxxxxxx"};
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < k.connections; ++i) {
      peers.push_back(OnTcpListener(tcp, mine));
      StartGather(*peers.back());
    }
    for (auto& p : peers) ASSERT_EQ(GatherAll(*p, 10s, false).size(), 1u);
    std::vector<std::unique_ptr<Sock>> idle;
    auto flood = [&] {
      for (int h = 0; h < k.flooding_hosts; ++h) {
        const std::string from = "127.0.0." + std::to_string(2 + h);
        for (int i = 0; i < kFloodEach; ++i) {
          idle.push_back(std::make_unique<Sock>(SOCK_STREAM));
          ASSERT_TRUE(idle.back()->BindTo(from.c_str()));
          ASSERT_TRUE(idle.back()->Connect(tcp->port()));
        }
      }
    };
    flood();
    std::vector<std::unique_ptr<Sock>> page;
    for (int i = 0; i < k.connections; ++i) {
      page.push_back(std::make_unique<Sock>(SOCK_STREAM));
      ASSERT_TRUE(page.back()->Connect(tcp->port()));
    }
    const auto opened = std::chrono::steady_clock::now();
    std::thread more(flood);  // the flood goes on while the page's checks are on their way
    std::this_thread::sleep_until(opened + 500ms);  // they come late, all at once
    for (int i = 0; i < k.connections; ++i) {
      page[i]->SendFrame(Check(peers[i]->t->LocalCredentials(), mine.ufrag, false));
    }
    int answered = 0;
    for (int i = 0; i < k.connections; ++i) {
      // The answer; the transport's own check on the connection may come first.
      for (int frames = 0; frames < 5; ++frames) {
        auto f = page[i]->ReadFrame(5s);
        if (!f) break;  // dropped, or nothing came
        auto m = stun::Parse(*f);
        if (m && m->cls() == stun::Class::kSuccess) {
          EXPECT_TRUE(m->CheckIntegrity(stun::KeyOf(peers[i]->t->LocalCredentials().pwd)));
          ++answered;
          break;
        }
      }
    }
    more.join();
    EXPECT_EQ(answered, k.connections);
    tcp->Close();
  }
}

TEST(IceTransport, OnlyTheFirstServersOfALongListAreAsked) {
  // An offer may name a thousand servers of the remote's choosing; each would be asked from
  // every local address.
  Sock server(SOCK_DGRAM);
  sockaddr_in a = server.To(0);
  ASSERT_EQ(::bind(server.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(server.fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "stun:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::vector<IceServer> servers(300, IceServer{{url}, "", ""});
  servers.push_back({std::vector<std::string>(300, url), "", ""});  // and one with many URLs
  IceSettings s = LoopbackSettings();
  s.server_timeout = 1s;
  Peer p(s, false, servers);
  ASSERT_EQ(GatherAll(p).size(), 1u);
  std::set<stun::TxId> asked;  // retransmissions share their transaction's id
  uint8_t b[2048];
  for (ssize_t n; (n = ::recv(server.fd, b, sizeof b, 0)) > 0;) {
    auto m = stun::Parse(std::span<const uint8_t>(b, static_cast<size_t>(n)));
    if (m && m->cls() == stun::Class::kRequest) asked.insert(m->tx());
  }
  EXPECT_GT(asked.size(), 0u);
  EXPECT_LE(asked.size(), 8u);
}

TEST_F(Coturn, WrongTurnPasswordEndsGathering) {
  IceSettings relay_only = LoopbackSettings({});
  Peer a(relay_only, true, {Turn("wrong")});
  a.t->OnLocalCandidate([seen = a.seen](const std::optional<Candidate>& c) {
    std::lock_guard lock(seen->mu);
    if (c) seen->candidates.push_back(*c);
    seen->gathered = !c;
    seen->cv.notify_all();
  });
  a.t->Gather();
  ASSERT_TRUE(a.seen->Wait([&] { return a.seen->gathered; }));
  std::lock_guard lock(a.seen->mu);
  EXPECT_TRUE(a.seen->candidates.empty());
}

}  // namespace
}  // namespace vidaro::rtc
