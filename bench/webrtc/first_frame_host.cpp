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
#include "support/loopback_stun.h"
#include "relay/relay.h"

namespace {

using namespace vidaro;

// Binding answers on 127.0.0.1, kept to the program's end; 0 without a socket.
uint16_t ServeStun() { return (new tiltara::testing::LoopbackStun)->port(); }

}  // namespace

int main() {
  const uint16_t stun = ServeStun();
  if (stun == 0) {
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
