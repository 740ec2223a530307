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
#include "support/loopback_stun.h"
#include "relay/relay.h"
#include "tests/e2e/mp4/feed.h"

namespace {

// Binding answers on 127.0.0.1, kept to the program's end; 0 without a socket.
uint16_t ServePagesStun() { return (new tiltara::testing::LoopbackStun)->port(); }

}  // namespace

int PagesHostMain(int, char**) {
  vidaro::api::SetListen("127.0.0.1:0");
  vidaro::rtsp::RTSPSettings rtsp;
  rtsp.Listen = "127.0.0.1:0";
  vidaro::rtsp::SetSettings(rtsp);
  vidaro::webrtc::Settings rtc;
  rtc.listen = "127.0.0.1:0";
  rtc.stun_host = "127.0.0.1";
  rtc.stun_port = ServePagesStun();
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
