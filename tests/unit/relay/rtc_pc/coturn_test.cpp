// A peer connection that gathers nothing of its own reaches ours through relay candidates of
// Debian's coturn on loopback, with the TURN server named in its configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "relay/core/net.h"
#include "relay/pkg/rtc/pc/peer_connection.h"
#include "relay/pkg/rtc/stun_client.h"

extern char** environ;

namespace vidaro::rtc {
namespace {

using namespace std::chrono_literals;

// A free UDP port on loopback for coturn to listen on.
uint16_t FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

boost::asio::awaitable<void> BindInto(std::shared_ptr<std::promise<bool>> out, uint16_t port) {
  out->set_value((co_await StunBinding("127.0.0.1", port, std::chrono::milliseconds(300))).ok());
}

// Whether a STUN server answers on the port.
bool Answers(uint16_t port) {
  auto out = std::make_shared<std::promise<bool>>();
  auto f = out->get_future();
  boost::asio::co_spawn(core::IoContext(), BindInto(out, port), boost::asio::detached);
  return f.get();
}

class PeerConnectionCoturn : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeUdpPort();
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--lt-cred-mech",
                                     "--user=tiltara:s3cret",
                                     "--realm=tiltara.test",
                                     "--allow-loopback-peers",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--no-tcp-relay",
                                     "--min-port=49152",
                                     "--max-port=65535"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawnp(&pid_, "turnserver", &fa, nullptr, argv.data(), environ), 0)
        << "coturn's turnserver is needed";
    posix_spawn_file_actions_destroy(&fa);
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      if (Answers(port_)) return;  // ready once it answers
    }
    FAIL() << "coturn did not answer on " << port_;
  }
  void TearDown() override {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false, gathered = false, relayed = false;
  std::string message;
  template <class F>
  bool Wait(F f) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, f);
  }
  void Note(auto f) {
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }
};

std::shared_ptr<Api> MakeApi(std::vector<std::string> networks) {
  SettingEngine s;
  s.SetSkipHelloVerify(true);
  s.SetIncludeLoopbackCandidate(true);
  s.SetIpFilter({"127.0.0.1"});
  s.SetNetworkTypes(networks);
  return Api::Create({}, std::move(s));
}

std::shared_ptr<Seen> Watch(PeerConnection& pc) {
  auto seen = std::make_shared<Seen>();
  pc.OnConnectionStateChange([seen](PeerConnectionState s) {
    if (s == PeerConnectionState::kConnected) seen->Note([&] { seen->connected = true; });
  });
  pc.OnGatheringComplete([seen] { seen->Note([&] { seen->gathered = true; }); });
  pc.OnSelectedCandidatePairChange([seen](const CandidatePair& p) {
    seen->Note([&] { seen->relayed = p.local.type == CandidateType::kRelay; });
  });
  return seen;
}

TEST_F(PeerConnectionCoturn, RelayCandidatesOnly) {
  Configuration turn;
  turn.ice_servers = {
      {{"turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"}, "tiltara", "s3cret"}};
  auto a = *MakeApi({})->NewPeerConnection(turn);  // no host candidates at all
  auto b = *MakeApi({"udp4"})->NewPeerConnection({});
  auto sa = Watch(*a);
  auto sb = Watch(*b);
  auto ch = a->CreateDataChannel("relayed");
  ASSERT_TRUE(ch.ok());
  (*ch)->OnOpen([w = std::weak_ptr<DataChannel>(*ch)] {
    if (auto c = w.lock()) (void)c->SendText("through coturn");
  });
  b->OnDataChannel([sb](std::shared_ptr<DataChannel> c) {
    c->OnMessage([sb](std::span<const uint8_t> d, bool) {
      sb->Note([&] { sb->message.assign(d.begin(), d.end()); });
    });
  });
  auto offer = a->CreateOffer();
  ASSERT_TRUE(offer.ok() && a->SetLocalDescription(*offer).ok());
  ASSERT_TRUE(sa->Wait([&] { return sa->gathered; }));
  const std::string offered = a->LocalDescription()->sdp;
  EXPECT_NE(offered.find(" typ relay raddr "), std::string::npos) << offered;
  EXPECT_EQ(offered.find(" typ host"), std::string::npos);
  ASSERT_TRUE(b->SetRemoteDescription({SdpType::kOffer, offered}).ok());
  auto answer = b->CreateAnswer();
  ASSERT_TRUE(answer.ok() && b->SetLocalDescription(*answer).ok());
  ASSERT_TRUE(sb->Wait([&] { return sb->gathered; }));
  ASSERT_TRUE(a->SetRemoteDescription(*b->LocalDescription()).ok());
  ASSERT_TRUE(sa->Wait([&] { return sa->connected; }));
  ASSERT_TRUE(sb->Wait([&] { return sb->connected; }));
  EXPECT_TRUE(sa->relayed);
  EXPECT_TRUE(sb->Wait([&] { return sb->message == "through coturn"; }));
  (void)a->Close();
  (void)b->Close();
}

}  // namespace
}  // namespace vidaro::rtc
