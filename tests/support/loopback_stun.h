#ifndef TILTARA_TESTS_SUPPORT_LOOPBACK_STUN_H_
#define TILTARA_TESTS_SUPPORT_LOOPBACK_STUN_H_

// A STUN server for tests and benches: answers Binding requests on 127.0.0.1 with the address
// they came from, so that server-reflexive lookups never leave the machine. It can be told to
// go silent, and counts the requests it has read. Programs that keep it to their end create it
// with new and never delete it.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "relay/pkg/rtc/address.h"
#include "relay/pkg/rtc/stun.h"

namespace tiltara::testing {

class LoopbackStun {
 public:
  LoopbackStun() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;  // port() stays 0
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackStun() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackStun(const LoopbackStun&) = delete;
  LoopbackStun& operator=(const LoopbackStun&) = delete;

  uint16_t port() const { return port_; }  // 0 when the socket could not be opened
  int requests() const { return requests_; }
  std::atomic<bool> silent{false};

 private:
  void Serve() {
    namespace stun = vidaro::rtc::stun;
    uint8_t buf[1500];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto m = stun::Parse({buf, static_cast<size_t>(n)});
      if (!m || m->cls() != stun::Class::kRequest) continue;
      ++requests_;
      if (silent) continue;
      auto addr = vidaro::rtc::Address::Parse("127.0.0.1", ntohs(from.sin_port));
      stun::Builder b(m->method(), stun::Class::kSuccess, m->tx());
      b.AddXorAddress(stun::kXorMappedAddress, *addr).AddFingerprint();
      const auto out = b.Take();
      (void)::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace tiltara::testing

#endif  // TILTARA_TESTS_SUPPORT_LOOPBACK_STUN_H_
