// Packets per CPU-second received on the shared UDP port by 100 peers' transports (routing by
// remote address, the hand-over to each transport's strand, the first-byte check), beside one
// thread reading the same datagrams with recvmmsg and doing nothing with them. One sender
// thread feeds both from 100 sockets, a burst at a time, waiting for the receiver to catch
// up, so nothing is lost to a full socket buffer; the process's CPU time covers both sides.
//
//   build/bench/rtc/rtc_bench            prints each rate and the ratio
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/pkg/rtc/ice_transport.h"
#include "relay/pkg/rtc/stun.h"

namespace {

using namespace vidaro::rtc;
using namespace std::chrono_literals;

constexpr int kPeers = 100;
constexpr int kBurst = 32;  // with one more in flight, well inside a socket buffer
constexpr size_t kPacket = 1200;

std::map<std::string, double> g_rates;

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct Senders {
  std::vector<int> fds;
  std::vector<uint8_t> rtp = std::vector<uint8_t>(kPacket, 0);
  Senders() {
    rtp[0] = 0x80;
    rtp[1] = 96;
    for (int i = 0; i < kPeers; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      auto a = Loopback(0);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fds.push_back(fd);
    }
  }
  ~Senders() {
    for (int fd : fds) ::close(fd);
  }
  // Sends `total` packets round-robin in bursts, each burst once `received` has caught up.
  void Run(uint16_t port, int64_t total, const std::atomic<int64_t>& received) {
    auto to = Loopback(port);
    const int64_t base = received.load();
    int64_t sent = 0;
    while (sent < total) {
      for (int i = 0; i < kBurst && sent < total; ++i, ++sent) {
        ::sendto(fds[sent % kPeers], rtp.data(), rtp.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
      }
      const auto end = std::chrono::steady_clock::now() + 2s;
      while (received.load(std::memory_order_relaxed) - base < sent - kBurst &&
             std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20us);  // not a spin: the sender's CPU stays small
      }
    }
  }
};

void Report(benchmark::State& state, const char* name, int64_t packets, double cpu) {
  const double rate = cpu > 0 ? static_cast<double>(packets) / cpu : 0;
  state.counters["packets_per_cpu_second"] = rate;
  state.counters["packets"] = static_cast<double>(packets);
  state.counters["cpu_seconds"] = cpu;
  g_rates[name] = rate;
}

void BM_PlainRecvmmsg(benchmark::State& state) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto a = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Senders senders;
  std::atomic<int64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    constexpr int kBatch = 32;
    std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(2048));
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    while (!stop) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
      if (n > 0) received += n;
    }
  });
  int64_t packets = 0;
  double cpu = 0;
  for (auto _ : state) {
    const int64_t before = received;
    const double c0 = CpuSeconds();
    senders.Run(ntohs(a.sin_port), 200000, received);
    cpu += CpuSeconds() - c0;
    packets += received - before;
  }
  stop = true;
  reader.join();
  ::close(fd);
  Report(state, "plain", packets, cpu);
}

void BM_SharedPort(benchmark::State& state) {
  IceSettings s;
  s.filters.loopback = true;
  s.filters.ips = std::vector<std::string>{"127.0.0.1"};
  s.filters.networks = {"udp4"};
  auto mux = UdpMux::Listen("127.0.0.1", 0, s.filters);
  if (!mux) {
    state.SkipWithError(mux.error().text().c_str());
    return;
  }
  s.udp_mux = *mux;
  Senders senders;
  std::atomic<int64_t> received{0};
  std::vector<std::shared_ptr<IceTransport>> transports;
  for (int i = 0; i < kPeers; ++i) {
    auto t = IceTransport::Create(s, {}, false);
    t->OnReceive([&received](std::span<const uint8_t>) {
      received.fetch_add(1, std::memory_order_relaxed);
    });
    t->Gather();
    // One check from the peer's socket makes its address known to the port and the agent.
    const auto creds = t->LocalCredentials();
    const auto check = stun::Builder(stun::kBinding, stun::Class::kRequest, stun::NewTxId())
                           .AddText(stun::kUsername, creds.ufrag + ":peer" + std::to_string(i))
                           .AddU32(stun::kPriority, 1845501695)
                           .AddU64(stun::kIceControlling, 1)
                           .AddIntegrity(stun::KeyOf(creds.pwd))
                           .AddFingerprint()
                           .Take();
    auto to = Loopback((*mux)->port());
    ::sendto(senders.fds[i], check.data(), check.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
    transports.push_back(std::move(t));
  }
  // Each peer waits for its check's answer.
  for (int fd : senders.fds) {
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t answer[2048];
    if (::recv(fd, answer, sizeof answer, 0) <= 0) {
      state.SkipWithError("a check went unanswered");
      return;
    }
  }
  int64_t packets = 0;
  double cpu = 0;
  for (auto _ : state) {
    const int64_t before = received;
    const double c0 = CpuSeconds();
    senders.Run((*mux)->port(), 200000, received);
    cpu += CpuSeconds() - c0;
    packets += received - before;
  }
  for (auto& t : transports) t->Close();
  (*mux)->Close();
  Report(state, "shared", packets, cpu);
}

BENCHMARK(BM_PlainRecvmmsg)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SharedPort)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_rates.count("plain") && g_rates.count("shared") && g_rates["plain"] > 0) {
    std::printf(
        "shared UDP port, %d peers: %.0f packets per CPU-second; plain recvmmsg: %.0f; ratio "
        "%.2f\n",
        kPeers, g_rates["shared"], g_rates["plain"], g_rates["shared"] / g_rates["plain"]);
  }
  return 0;
}
