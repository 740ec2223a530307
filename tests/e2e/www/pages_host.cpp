// The whole relay on loopback ports of its own (the API's and the RTSP server's), with two live
// streams fed by FFmpeg's test pictures: "h264" (H.264) and "mjpeg" (JPEG pictures). At start it
// writes a warning and an error event whose texts hold markup, for the log page. Prints
// "port=<n>" and runs until standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "relay/modules/api/api.h"
#include "relay/modules/app/app.h"
#include "relay/modules/rtsp/rtsp.h"
#include "relay/relay.h"
#include "tests/e2e/mp4/feed.h"

int main() {
  vidaro::api::SetListen("127.0.0.1:0");
  vidaro::rtsp::RTSPSettings rtsp;
  rtsp.Listen = "127.0.0.1:0";
  vidaro::rtsp::SetSettings(rtsp);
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
