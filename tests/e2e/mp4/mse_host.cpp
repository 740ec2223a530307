// The relay's API, WebSocket, stream and MP4 modules on a loopback port of their own, with the
// stream "cam" fed by FFmpeg's H.264 test pictures and a test page at "/test/mse.html" that
// plays it with the page's player element (served beside it from the player's folder), so that
// the page's origin is the relay's own. Prints "port=<n>" and runs until standard input closes.
//   mse_host <player folder> <test page>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "relay/core/registry.h"
#include "relay/modules/api/api.h"
#include "relay/modules/app/app.h"
#include "relay/modules/mp4/mp4.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/ws/ws.h"
#include "tests/e2e/mp4/feed.h"

namespace {

namespace asio = boost::asio;

struct File {
  std::string body, type;
};
std::map<std::string, File>& Files() {
  static std::map<std::string, File> files;
  return files;
}

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

asio::awaitable<void> ServeFile(vidaro::core::Request r, vidaro::core::ResponseWriter& w) {
  auto it = Files().find(r.path);
  if (it == Files().end()) co_return vidaro::core::HttpError(w, "not found", 404);
  vidaro::api::Response(w, it->second.body, it->second.type);
}

}  // namespace

int MseHostMain(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mse_host <player folder> <test page>\n");
    return 2;
  }
  const std::string player = argv[1];
  Files()["/test/mse.html"] = {Read(argv[2]), "text/html"};
  for (const char* js : {"video-rtc.js"}) {
    Files()[std::string("/test/") + js] = {Read(player + "/" + js), "text/javascript"};
  }
  auto& registry = *new vidaro::core::Registry;
  vidaro::app::SetVersion("1.9.9");
  vidaro::app::Init({});
  vidaro::api::SetListen("127.0.0.1:0");
  vidaro::api::Init(registry);
  vidaro::ws::Init(registry);
  vidaro::streams::Init(registry);
  vidaro::mp4::Init(registry);
  for (const auto& [path, file] : Files()) registry.HandleFunc(path, ServeFile);
  vidaro::api::Serve(registry);

  static vidaro::testing::Feed feed;  // lives until the process ends
  if (std::string err = feed.Open("cam", {vidaro::testing::H264Source("640x360")}); !err.empty()) {
    std::fprintf(stderr, "feed: %s\n", err.c_str());
    return 1;
  }
  std::string addr = vidaro::api::ListenAddr();
  std::printf("port=%s\n", addr.substr(addr.rfind(':') + 1).c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  std::fflush(stdout);
  std::_Exit(0);
}
