// Process entry: the text log, the three bound objects, the window.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "app/app.h"
#include "app/fd_limit.h"
#include "app/log.h"
#include "app/rotating_writer.h"
#include "device/device.h"
#include "relay/core/malloc_arenas.h"
#include "relay/modules/app/app.h"
#include "relay/pkg/shell/command.h"
#include "relay/vidaro.h"
#include "shell/shell.h"
#include "shell/test_hooks.h"

int main() {
  using namespace tiltara;
  // Before any thread: GTK's, WebKit's and the relay's threads then share a few arenas.
  ::vidaro::core::LimitMallocArenas();

  auto log_writer = std::make_shared<app::RotatingWriter>();  // "app.log", opened on first write
  app::SetLogWriter(log_writer);
  app::Log("应用程序启动...");
  // Every player, page and camera connection is a descriptor: the usual soft limit of 1024
  // runs out long before the relay does.
  app::RaiseOpenFilesLimit();
  // The relay may end the process itself (api/exit, its command-line switches, a fatal event):
  // the text log is flushed first and the relay's processes go with it.
  ::vidaro::app::OnExit([log_writer] {
    log_writer->Close();
    ::vidaro::shell::KillAll();
  });
  // SIGINT or SIGTERM (log-out, kill, a service manager) end the program as closing its window
  // does.
  ::vidaro::OnStopSignal([] { shell::Close(); });

  auto application = std::make_shared<app::App>();
  auto camera = device::NewQuvoCamera();
  std::fputs("main start", stdout);
  std::fflush(stdout);
  shell::BoundObject vidaro = ::vidaro::BindVIDARO();

  shell::WindowOptions options;
  options.assets = shell::PageFiles();
  options.bind.push_back(app::BindApp(application));
  options.bind.push_back(device::BindQuvoCamera(camera));
  options.bind.push_back(std::move(vidaro));
  if (shell::TestHooksEnabled()) options.bind.push_back(shell::BindTestHooks());

  Status status = shell::Run(std::move(options));
  if (!status.ok()) std::fprintf(stderr, "Error: %s\n", status.error().text().c_str());

  app::SetLogWriter(nullptr);
  log_writer->Close();
  // Nothing else is shut down in order: link and relay threads may still be running, so leave
  // without running static destructors under them. Processes the relay started (FFmpeg) end
  // with the program. A window that could not be made is a failed run, not a clean exit.
  ::vidaro::shell::KillAll();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status.ok() ? 0 : 1);
}
