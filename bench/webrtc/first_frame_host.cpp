// The relay for first_frame.mjs: every module started as in the program, but listening on
// loopback ports of the system's choosing, WebRTC candidates on 127.0.0.1 only and a STUN server
// of its own on loopback. The stream "bench" is empty until something publishes into it over the
// relay's RTSP server. Prints "rtsp=<port>" and then "port=<API port>" once serving, and ends
// when its standard input closes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "relay/modules/api/api.h"
#include "relay/modules/rtsp/rtsp.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/webrtc/webrtc.h"
#include "relay/pkg/rtc/address.h"
#include "relay/pkg/rtc/stun.h"
#include "relay/relay.h"

namespace {

using namespace vidaro;

// Answers binding requests on 127.0.0.1, so that the relay's reflexive lookups stay here.
int ServeStun() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  std::thread([fd] {
    uint8_t buf[1500];
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      auto m = rtc::stun::Parse({buf, static_cast<size_t>(n)});
      if (!m || m->cls() != rtc::stun::Class::kRequest) continue;
      auto addr = rtc::Address::Parse("127.0.0.1", ntohs(from.sin_port));
      rtc::stun::Builder b(m->method(), rtc::stun::Class::kSuccess, m->tx());
      b.AddXorAddress(rtc::stun::kXorMappedAddress, *addr).AddFingerprint();
      auto out = b.Take();
      (void)::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }).detach();
  return ntohs(a.sin_port);
}

}  // namespace

int main() {
  const int stun = ServeStun();
  if (stun < 0) {
    std::printf("error=stun server\n");
    return 1;
  }
  api::SetListen("127.0.0.1:0");
  rtsp::RTSPSettings r;
  r.Listen = "127.0.0.1:0";
  rtsp::SetSettings(r);
  webrtc::Settings w;
  w.listen = "127.0.0.1:0";
  w.stun_host = "127.0.0.1";
  w.stun_port = stun;
  w.filters.Loopback = true;
  w.filters.IPs = std::vector<std::string>{"127.0.0.1"};
  w.filters.Networks = std::vector<std::string>{"udp4"};
  webrtc::SetSettings(w);
  Start("bench", {});
  if (!streams::New("bench", {})) {
    std::printf("error=stream\n");
    return 1;
  }
  const std::string listen = api::ListenAddr();
  std::printf("rtsp=%s\n", rtsp::ServerPort().c_str());
  std::printf("port=%s\n", listen.substr(listen.rfind(':') + 1).c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::_Exit(0);
}
