// The relay with its WebRTC module on loopback for browser tests: a STUN server of its own,
// loopback candidates only, and the stream "cam" made by FFmpeg (H.264). Prints "port=<n>"
// for the API once serving, and ends when its standard input closes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "relay/core/registry.h"
#include "relay/modules/api/api.h"
#include "relay/modules/app/app.h"
#include "relay/modules/exec/exec.h"
#include "relay/modules/mjpeg/mjpeg.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/webrtc/webrtc.h"
#include "relay/modules/ws/ws.h"
#include "relay/pkg/rtc/stun.h"

namespace {

using namespace vidaro;

// Binding answers on 127.0.0.1 (the browser is never given a server off the machine).
uint16_t ServeStun() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread([fd] {
    uint8_t buf[1500];
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      auto m = rtc::stun::Parse({buf, static_cast<size_t>(n)});
      if (!m || m->cls() != rtc::stun::Class::kRequest) continue;
      rtc::stun::Builder b(m->method(), rtc::stun::Class::kSuccess, m->tx());
      b.AddXorAddress(rtc::stun::kXorMappedAddress,
                      *rtc::Address::Parse("127.0.0.1", ntohs(from.sin_port)))
          .AddFingerprint();
      auto out = b.Take();
      sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }).detach();
  return ntohs(a.sin_port);
}

}  // namespace

int main() {
  auto& registry = *new core::Registry;
  app::SetVersion("1.9.9");
  app::Init({});
  api::SetListen("127.0.0.1:0");
  api::Init(registry);
  ws::Init(registry);
  streams::Init(registry);
  mjpeg::Init(registry);
  webrtc::Settings s;
  s.listen = "127.0.0.1:0";
  s.stun_host = "127.0.0.1";
  s.stun_port = ServeStun();
  s.filters.Loopback = true;
  s.filters.IPs = std::vector<std::string>{"127.0.0.1"};
  s.filters.Networks = std::vector<std::string>{"udp4", "tcp4"};
  webrtc::SetSettings(s);
  webrtc::Init(registry);
  exec::Init(registry);
  static const std::string ffmpeg =
      "exec:ffmpeg -hide_banner -loglevel error -re -f lavfi -i testsrc=size=320x240:rate=25 "
      "-pix_fmt yuv420p -c:v libx264 -profile:v baseline -preset ultrafast -tune zerolatency -g 25 "
      "-bf 0 "
      "-bsf:v h264_mp4toannexb -f h264 -";
  // Stream texts take no blanks: the camera is a scheme of its own that runs FFmpeg.
  registry.HandleScheme("testcam", [](const std::string&) { return streams::GetProducer(ffmpeg); });
  api::Serve(registry);
  if (!streams::New("cam", {"testcam:"})) {
    std::printf("error=stream\n");
    return 1;
  }
  if (!streams::New("pub", {})) {
    std::printf("error=stream\n");
    return 1;
  }
  const std::string addr = api::ListenAddr();
  std::printf("port=%s\n", addr.substr(addr.rfind(':') + 1).c_str());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  std::_Exit(0);
}
