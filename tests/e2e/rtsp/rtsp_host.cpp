// Starts the whole relay without the window and prints "rtsp=<port>" once its RTSP server
// listens. Test only, from the environment: RTSP_HOST_LISTEN (":0" = any port on every
// interface), RTSP_HOST_USER and RTSP_HOST_PASS (the credentials peers off loopback must
// present). It serves one stream, "cam": H.264 test pictures from a transcoder's pipe.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/log.h"
#include "app/rotating_writer.h"
#include "relay/modules/api/api.h"
#include "relay/modules/rtsp/rtsp.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/relay.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int RtspHostMain(int, char**) {
  auto writer = std::make_shared<tiltara::app::RotatingWriter>();  // "app.log" in the cwd
  tiltara::app::SetLogWriter(writer);
  vidaro::api::SetListen("127.0.0.1:0");
  vidaro::rtsp::RTSPSettings s;
  s.Listen = Env("RTSP_HOST_LISTEN").empty() ? ":0" : Env("RTSP_HOST_LISTEN");
  s.Username = Env("RTSP_HOST_USER");
  s.Password = Env("RTSP_HOST_PASS");
  vidaro::rtsp::SetSettings(s);
  vidaro::Start("test", {});
  // A source with arguments holds blanks, which the registry refuses from its API: it is dialled
  // through the registry's handler and runs as the stream's external producer.
  auto cam = vidaro::streams::New("cam", {});
  auto prod = vidaro::streams::GetProducer(
      "exec:ffmpeg -hide_banner -v error -re -f lavfi -i testsrc=size=320x240:rate=25 -c:v "
      "libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -f h264 -");
  if (!prod) {
    std::fprintf(stderr, "camera: %s\n", prod.error().text().c_str());
    return 1;
  }
  cam->AddProducer(*prod);
  std::thread feed([p = *prod] { (void)p->Start(); });
  std::printf("rtsp=%s\n", vidaro::rtsp::ServerPort().c_str());
  std::fflush(stdout);
  feed.join();  // runs until the test ends the process
  return 0;
}
