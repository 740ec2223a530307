// The whole relay on loopback ports of its own (the API's and the RTSP server's), with two live
// streams fed by FFmpeg's test pictures: "h264" (H.264) and "mjpeg" (JPEG pictures). At start it
// writes a warning and an error event whose texts hold markup, for the log page. Prints
// "port=<n>" and runs until standard input closes. Its WebRTC module hands out loopback
// candidates only and asks a STUN server of its own on 127.0.0.1, so no packet leaves the machine.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "relay/modules/api/api.h"
#include "relay/modules/app/app.h"
#include "relay/modules/rtsp/rtsp.h"
#include "relay/modules/webrtc/webrtc.h"
#include "relay/pkg/rtc/stun.h"
#include "relay/relay.h"
#include "tests/e2e/mp4/feed.h"

namespace {

// Answers STUN binding requests on 127.0.0.1; returns its port.
uint16_t ServeStun() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 0;
  }
  std::thread([fd] {
    uint8_t buf[1500];
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      auto m = vidaro::rtc::stun::Parse({buf, static_cast<size_t>(n)});
      if (!m || m->cls() != vidaro::rtc::stun::Class::kRequest) continue;
      vidaro::rtc::stun::Builder b(m->method(), vidaro::rtc::stun::Class::kSuccess, m->tx());
      b.AddXorAddress(vidaro::rtc::stun::kXorMappedAddress,
                      *vidaro::rtc::Address::Parse("127.0.0.1", ntohs(from.sin_port)))
          .AddFingerprint();
      const auto out = b.Take();
      sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }).detach();
  return ntohs(a.sin_port);
}

}  // namespace

int main() {
  vidaro::api::SetListen("127.0.0.1:0");
  vidaro::rtsp::RTSPSettings rtsp;
  rtsp.Listen = "127.0.0.1:0";
  vidaro::rtsp::SetSettings(rtsp);
  vidaro::webrtc::Settings rtc;
  rtc.listen = "127.0.0.1:0";
  rtc.stun_host = "127.0.0.1";
  rtc.stun_port = ServeStun();
  if (rtc.stun_port == 0) {
    std::fprintf(stderr, "stun: no socket\n");
    return 1;
  }
  rtc.filters.Loopback = true;
  rtc.filters.IPs = std::vector<std::string>{"127.0.0.1"};
  rtc.filters.Networks = std::vector<std::string>{"udp4", "tcp4"};
  vidaro::webrtc::SetSettings(rtc);
  vidaro::Start("1.9.9", {});

  auto log = vidaro::app::GetLogger("test");
  log.Warn().Str("note", "<script>window.pwned = 'log field'</script>")
      .Msg("<img src=x onerror=alert(1)>");
  log.Error().Str("error", "line one\nline two").Msg("test error");

  static vidaro::testing::Feed h264, mjpeg;  // live until the process ends
  std::string err = h264.Open("h264", {vidaro::testing::H264Source("320x180")});
  if (err.empty()) {
    err = mjpeg.Open("mjpeg", {vidaro::testing::LiveSource(
                                  "testsrc2=size=320x180:rate=10",
                                  {"-c:v", "mjpeg", "-q:v", "8", "-f", "mjpeg"})});
  }
  if (!err.empty()) {
    std::fprintf(stderr, "feed: %s\n", err.c_str());
    return 1;
  }
  const std::string addr = vidaro::api::ListenAddr();
  std::printf("port=%s\n", addr.substr(addr.rfind(':') + 1).c_str());
  std::printf("rtsp=%s\n", vidaro::rtsp::ServerPort().c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  std::fflush(stdout);
  std::_Exit(0);
}
