// The relay with its WebRTC module on loopback for browser tests: a STUN server of its own,
// loopback candidates only, and the stream "cam" made by FFmpeg (H.264 and A-law audio), which
// FFmpeg publishes to the relay's RTSP server. Prints "rtsp=<n>" for that server and then
// "port=<n>" for the API once serving, and ends when its standard input closes. With the
// argument "udp=<listen address>" the ICE ports listen there as the program's do (no loopback
// candidates, every local address but loopback) and gather UDP alone, for peers in another
// network namespace. With "pull=<source>" it also has the stream "pull" from that source (as
// another relay's "webrtc:" address). With "stun=silent" its STUN server reads and never answers;
// with "stun-name=<name>" the STUN server is given by that name (its port stays the server's);
// with "size=<w>x<h>" the camera's pictures have that size (320x240 without it).
// Arguments may be combined.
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
#include "relay/modules/rtsp/rtsp.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/webrtc/webrtc.h"
#include "relay/modules/ws/ws.h"
#include "support/loopback_stun.h"

namespace {

// Binding answers on 127.0.0.1 (or none), kept to the program's end; 0 without a socket.
uint16_t ServeWebrtcStun(bool silent) {
  auto* stun = new tiltara::testing::LoopbackStun;
  stun->silent = silent;
  return stun->port();
}

}  // namespace

int WebrtcHostMain(int argc, char** argv) {
  using namespace vidaro;
  std::string udp, pull, stun_name, size = "320x240";
  bool silent = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("udp=")) udp = arg.substr(4);
    if (arg.starts_with("pull=")) pull = arg.substr(5);
    if (arg == "stun=silent") silent = true;
    if (arg.starts_with("stun-name=")) stun_name = arg.substr(10);
    if (arg.starts_with("size=")) size = arg.substr(5);
  }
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
  s.stun_port = ServeWebrtcStun(silent);
  if (!stun_name.empty()) s.stun_host = stun_name;
  s.filters.Loopback = true;
  s.filters.IPs = std::vector<std::string>{"127.0.0.1"};
  s.filters.Networks = std::vector<std::string>{"udp4", "tcp4"};
  if (!udp.empty()) {
    s.listen = udp;
    s.filters.Loopback = false;
    s.filters.IPs.reset();
    s.filters.Networks = std::vector<std::string>{"udp4"};
  }
  webrtc::SetSettings(s);
  webrtc::Init(registry);
  rtsp::RTSPSettings rs;
  rs.Listen = "127.0.0.1:0";
  rtsp::SetSettings(rs);
  rtsp::Init(registry);
  exec::Init(registry);
  static const std::string ffmpeg =
      "exec:ffmpeg -hide_banner -loglevel error -re -f lavfi -i testsrc=size=" + size +
      ":rate=25 "
      "-re -f lavfi -i sine=frequency=440:sample_rate=8000 -map 0:v -map 1:a "
      "-pix_fmt yuv420p -c:v libx264 -profile:v baseline -preset ultrafast -tune zerolatency -g 25 "
      "-bf 0 -c:a pcm_alaw -ar 8000 -ac 1 -rtsp_transport tcp -f rtsp {output}";
  // Stream texts take no blanks: the camera is a scheme of its own that runs FFmpeg.
  registry.HandleScheme("testcam", [](const std::string&) { return streams::GetProducer(ffmpeg); });
  api::Serve(registry);
  if (!streams::New("cam", {"testcam:"})) {
    std::printf("error=stream\n");
    return 1;
  }
  if (!pull.empty() && !streams::New("pull", {pull})) {
    std::printf("error=stream\n");
    return 1;
  }
  if (!streams::New("pub", {})) {
    std::printf("error=stream\n");
    return 1;
  }
  const std::string addr = api::ListenAddr();
  std::printf("rtsp=%s\n", rtsp::ServerPort().c_str());
  std::printf("port=%s\n", addr.substr(addr.rfind(':') + 1).c_str());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  std::_Exit(0);
}
