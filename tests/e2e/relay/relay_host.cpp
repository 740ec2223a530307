// Starts the relay's core without the window, as the program does, and prints the address the
// API serves ("listen=:1985", or "listen=" when no port could be bound). Its switches go to the
// relay. RELAY_HOST_LISTEN (test only) moves the first port probed, so parallel tests do not
// meet on 1984.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/rotating_writer.h"
#include "relay/core/http.h"
#include "relay/core/registry.h"
#include "relay/modules/api/api.h"
#include "relay/modules/app/app.h"

namespace {

// Test only: writes ?n= info events of about ?size= bytes, tagged ?tag=, to fill the ring.
boost::asio::awaitable<void> TestEvents(vidaro::core::Request r, vidaro::core::ResponseWriter& w) {
  const int n = std::atoi(r.QueryValue("n").c_str());
  const size_t size = static_cast<size_t>(std::atoi(r.QueryValue("size").c_str()));
  const std::string tag = r.QueryValue("tag");
  auto log = vidaro::app::GetLogger("test");
  for (int i = 0; i < n; i++) {
    log.Info().Str("tag", tag).Int("i", i).Msg(std::string(size, 'x'));
  }
  w.Write(std::string("OK"));
  co_return;
}

}  // namespace

int RelayHostMain(int argc, char** argv) {
  auto writer = std::make_shared<tiltara::app::RotatingWriter>();  // "app.log" in the cwd
  tiltara::app::SetLogWriter(writer);
  vidaro::app::OnExit([writer] { writer->Close(); });
  if (const char* listen = std::getenv("RELAY_HOST_LISTEN")) vidaro::api::SetListen(listen);

  std::vector<std::string> args(argv + 1, argv + argc);
  vidaro::core::Registry registry;
  vidaro::app::SetVersion("1.9.9");
  vidaro::app::Init(args);
  vidaro::api::Init(registry);
  vidaro::api::HandleFunc(registry, "test/events", TestEvents);
  vidaro::api::Serve(registry);

  std::printf("listen=%s\n", vidaro::api::ListenAddr().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
