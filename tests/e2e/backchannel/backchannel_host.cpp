// The relay with its WebRTC and process-source modules on loopback, for back-channel tests:
// a STUN server of its own, loopback candidates only, and one stream per "name=source"
// argument. Prints "port=<n>" for the API once serving, and ends when its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "relay/core/registry.h"
#include "relay/modules/api/api.h"
#include "relay/modules/app/app.h"
#include "relay/modules/exec/exec.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/webrtc/webrtc.h"
#include "relay/modules/ws/ws.h"
#include "support/loopback_stun.h"

int BackchannelHostMain(int argc, char** argv) {
  using namespace vidaro;
  auto& registry = *new core::Registry;
  app::SetVersion("1.9.9");
  app::Init({});
  api::SetListen("127.0.0.1:0");
  api::Init(registry);
  ws::Init(registry);
  streams::Init(registry);
  webrtc::Settings s;
  s.listen = "127.0.0.1:0";
  s.stun_host = "127.0.0.1";
  s.stun_port = (new tiltara::testing::LoopbackStun)->port();  // kept to the program's end
  s.filters.Loopback = true;
  s.filters.IPs = std::vector<std::string>{"127.0.0.1"};
  s.filters.Networks = std::vector<std::string>{"udp4", "tcp4"};
  webrtc::SetSettings(s);
  webrtc::Init(registry);
  exec::Init(registry);
  api::Serve(registry);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || !streams::New(arg.substr(0, eq), {arg.substr(eq + 1)})) {
      std::printf("error=stream %s\n", arg.c_str());
      std::fflush(stdout);
      return 1;
    }
  }
  const std::string addr = api::ListenAddr();
  std::printf("port=%s\n", addr.substr(addr.rfind(':') + 1).c_str());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  std::_Exit(0);
}
