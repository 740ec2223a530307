// Light WebRTC viewers for the WebRTC bench, in a process of their own so that the server's CPU
// is measured apart from theirs:
//
//   webrtc_viewers http://127.0.0.1:1984/api/webrtc?src=bench <viewers> <seconds>
//   webrtc_viewers raw <viewers> <seconds>
//
// Each viewer is a peer connection of our stack on loopback: it offers to receive H.264, posts
// the complete offer as application/sdp, takes the answer and goes through ICE, DTLS and SRTP;
// it counts the unprotected RTP bytes. "raw": one plain UDP socket per viewer, their ports
// printed as "ports=<p1>,<p2>,...", counting whatever arrives. Prints "ready" once every viewer
// receives or has failed (or after 30 s), counts for <seconds>, then
// prints "bytes=<n> packets=<n> viewers=<receiving> failed=<n> seconds=<s>" ("failed": the
// connections that reached that state).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/core/net.h"
#include "relay/pkg/rtc/pc/peer_connection.h"

namespace {

using namespace vidaro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Count {
  std::atomic<long long> bytes{0}, packets{0};
  std::atomic<bool> failed{false};  // the connection reached "failed"
};

rtc::MediaEngine Engine() {
  rtc::MediaEngine m;
  const std::vector<rtc::RtcpFeedback> fb = {{"nack", ""}, {"nack", "pli"}};
  (void)m.RegisterCodec({"video/H264", 90000, 0,
                         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                         96, fb},
                        rtc::MediaKind::kVideo);
  m.RegisterDefaultInterceptors();
  return m;
}

std::shared_ptr<rtc::Api> MakeApi() {
  rtc::SettingEngine s;
  s.SetSkipHelloVerify(true);
  s.SetIncludeLoopbackCandidate(true);
  s.SetIpFilter({"127.0.0.1"});
  s.SetNetworkTypes({"udp4"});
  return rtc::Api::Create(Engine(), std::move(s));
}

// One viewer from offer to its answer applied; null when any step failed.
std::shared_ptr<rtc::PeerConnection> Connect(const std::shared_ptr<rtc::Api>& api,
                                             const std::string& url, Count& count) {
  auto made = api->NewPeerConnection({});
  if (!made.ok()) return nullptr;
  auto pc = *made;
  pc->OnConnectionStateChange([&count](rtc::PeerConnectionState st) {
    if (st == rtc::PeerConnectionState::kFailed) count.failed = true;
    if (std::getenv("VIEWERS_VERBOSE")) std::fprintf(stderr, "viewer: %s\n", rtc::PeerConnectionStateName(st));
  });
  if (!pc->AddTransceiverFromKind(rtc::MediaKind::kVideo, {rtc::Direction::kRecvOnly}).ok()) return nullptr;
  pc->OnTrack([&count](std::shared_ptr<rtc::RemoteTrack> t, std::shared_ptr<rtc::RtpReceiver>) {
    t->OnPacket([&count](std::span<const uint8_t> p) {
      count.bytes.fetch_add(static_cast<long long>(p.size()), std::memory_order_relaxed);
      count.packets.fetch_add(1, std::memory_order_relaxed);
    });
  });
  auto offer = pc->CreateOffer();
  if (!offer.ok() || !pc->SetLocalDescription(*offer).ok()) return nullptr;
  auto gathered = std::make_shared<std::atomic<bool>>(false);
  pc->OnGatheringComplete([gathered] { *gathered = true; });
  for (auto end = Clock::now() + 10s; !*gathered && Clock::now() < end;) std::this_thread::sleep_for(5ms);
  auto local = pc->LocalDescription();
  if (!local) return nullptr;
  core::HttpCall call;
  call.method = "POST";
  call.url = url;
  call.header.Set("Content-Type", "application/sdp");
  call.body = local->sdp;
  call.timeout = 30s;
  auto answer = core::FetchBlocking(std::move(call));
  if (!answer.ok() || answer->status / 100 != 2) {
    std::fprintf(stderr, "viewer: %s\n", answer.ok() ? answer->body.c_str() : answer.error().text().c_str());
    return nullptr;
  }
  if (std::getenv("VIEWERS_VERBOSE")) std::fprintf(stderr, "offer:\n%s\nanswer:\n%s\n", local->sdp.c_str(), answer->body.c_str());
  if (auto st = pc->SetRemoteDescription({rtc::SdpType::kAnswer, answer->body}); !st.ok()) {
    std::fprintf(stderr, "viewer: %s\n", st.error().text().c_str());
    return nullptr;
  }
  return pc;
}

void Report(const std::vector<Count>& counts, double seconds) {
  long long bytes = 0, packets = 0;
  int receiving = 0, failed = 0;
  for (const auto& c : counts) {
    bytes += c.bytes;
    packets += c.packets;
    receiving += c.packets > 0;
    failed += c.failed;
  }
  std::printf("bytes=%lld packets=%lld viewers=%d failed=%d seconds=%g\n", bytes, packets, receiving,
              failed, seconds);
  std::fflush(stdout);
}

// Waits until every viewer receives or has failed (or 30 s), then counts for `seconds`.
void Measure(std::vector<Count>& counts, double seconds) {
  for (auto end = Clock::now() + 30s; Clock::now() < end;) {
    int settled = 0;
    for (const auto& c : counts) settled += c.packets > 0 || c.failed;
    if (settled == static_cast<int>(counts.size())) break;
    std::this_thread::sleep_for(50ms);
  }
  for (auto& c : counts) c.bytes = c.packets = 0;
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
  Report(counts, seconds);
}

int Raw(int viewers, double seconds) {
  std::vector<Count> counts(static_cast<size_t>(viewers));
  std::vector<int> fds;
  std::string ports;
  int ep = epoll_create1(0);
  for (int i = 0; i < viewers; i++) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("bind");
      return 1;
    }
    ports += (i ? "," : "") + std::to_string(ntohs(a.sin_port));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  std::printf("ports=%s\n", ports.c_str());
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<epoll_event> events(256);
    uint8_t buf[2048];
    while (!stop) {
      int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
      for (int e = 0; e < n; e++) {
        const uint32_t i = events[static_cast<size_t>(e)].data.u32;
        for (;;) {
          ssize_t got = ::recv(fds[i], buf, sizeof buf, 0);
          if (got <= 0) break;
          counts[i].bytes.fetch_add(got, std::memory_order_relaxed);
          counts[i].packets.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
  });
  Measure(counts, seconds);
  stop = true;
  reader.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: webrtc_viewers <url>|raw <viewers> <seconds>\n");
    return 2;
  }
  const std::string url = argv[1];
  const int viewers = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  if (url == "raw") return Raw(viewers, seconds);

  auto api = MakeApi();
  std::vector<Count> counts(static_cast<size_t>(viewers));
  std::vector<std::shared_ptr<rtc::PeerConnection>> pcs(static_cast<size_t>(viewers));
  // A few viewers connect at a time, as a crowd arriving would.
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; w++) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < viewers;) {
        pcs[static_cast<size_t>(i)] = Connect(api, url, counts[static_cast<size_t>(i)]);
      }
    });
  }
  for (auto& t : workers) t.join();
  Measure(counts, seconds);
  for (auto& pc : pcs) {
    if (pc) (void)pc->Close();
  }
  return 0;
}
