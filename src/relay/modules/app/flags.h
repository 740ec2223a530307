#ifndef VIDARO_MODULES_APP_FLAGS_H_
#define VIDARO_MODULES_APP_FLAGS_H_

// The relay's command-line switches.

#include <string>
#include <vector>

namespace vidaro::app {

extern const char* const kUsage;

struct Flags {
  std::vector<std::string> config;
  bool daemon = false;
  bool version = false;
};

struct FlagParse {
  enum Outcome { kOk, kHelp, kError } outcome = kOk;
  Flags flags;
  std::string error;  // for kError, as "flag provided but not defined: -x"
};

// The switches after the program name: -c/--config (repeatable), -d/--daemon, -v/--version,
// -h/--help; one or two leading dashes; "-c value" or "-c=value". Parsing stops at the first
// argument that is not a switch, and after "--".
FlagParse ParseFlags(const std::vector<std::string>& args);

}  // namespace vidaro::app

#endif  // VIDARO_MODULES_APP_FLAGS_H_
