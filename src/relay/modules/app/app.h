// The application module: command line, version, relay information and event loggers.
#ifndef VIDARO_MODULES_APP_APP_H_
#define VIDARO_MODULES_APP_APP_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/modules/app/event_log.h"

// The application module: command line, version, relay information and event loggers.
namespace vidaro::app {

// Before Init.
void SetVersion(std::string version);
std::string Version();
// "vidaro/" + version.
std::string UserAgent();
// The build platform, as "linux/amd64".
std::string Platform();

// Parses the switches after the program name and sets up the module. "-v", "-d", "-h" and a
// bad switch end the process (statuses 0, 1, 0, 2), after the exit hooks ran.
void Init(const std::vector<std::string>& args);

// The relay information record.
void SetInfo(const std::string& key, nlohmann::json value);
// Stores `host` under "host" and answers the whole record as JSON text, under one lock.
nlohmann::json InfoWithHost(const std::string& host);

// The logger of a module name (every module gets the base logger at level info).
Logger GetLogger(std::string_view name);

// Runs before the process ends through Exit (the host flushes its text log here).
void OnExit(std::function<void()> hook);
// Runs the exit hooks, flushes the standard streams and ends the process at once.
[[noreturn]] void Exit(int status);

}  // namespace vidaro::app

#endif  // VIDARO_MODULES_APP_APP_H_
