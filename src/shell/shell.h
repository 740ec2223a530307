#ifndef TILTARA_SHELL_SHELL_H_
#define TILTARA_SHELL_SHELL_H_

// The desktop window: its options, the run loop and the page files.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/embedded.h"
#include "common/error.h"
#include "shell/bound.h"

namespace tiltara::shell {

struct Rgba {
  std::uint8_t r, g, b;
  double a;
};

struct WindowOptions {
  std::string title = "Tiltara";
  int width = 1420;
  int height = 860;
  bool frameless = true;
  Rgba background{27, 38, 54, 1.0};
  // The page's files, served at kPageOrigin; the page is index.html.
  std::span<const EmbeddedFile> assets;
  // Bound to the page in this order; each start-up hook gets the window context before the
  // page loads.
  std::vector<BoundObject> bind;
};

// Opens the window and runs until it closes. Fails when the window cannot be made (no display).
// Local storage lives under $XDG_DATA_HOME/tiltara (default ~/.local/share/tiltara).
Status Run(WindowOptions options);

// Closes the window as its operator would, so that Run returns; callable from any thread (the
// main loop does the work). A call before the window shows closes it once it does.
void Close();

// The page files compiled into the program.
std::span<const EmbeddedFile> PageFiles();

}  // namespace tiltara::shell

#endif  // TILTARA_SHELL_SHELL_H_
