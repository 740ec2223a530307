// The relay's entry point: start it once per process, and the registry its modules meet in.
#ifndef VIDARO_RELAY_H_
#define VIDARO_RELAY_H_

#include <string>
#include <vector>

namespace vidaro::core {
class Registry;
}

namespace vidaro {

// Starts the relay once per process: sets the version, runs every module's Init in the fixed
// order (app, api, then the modules that register routes, message types and schemes), then
// lets the API accept. `args` are the process's switches after the program name. Later calls
// do nothing.
void Start(const std::string& version, const std::vector<std::string>& args);

// The registry the relay's modules meet in.
core::Registry& ProcessRegistry();

}  // namespace vidaro

#endif  // VIDARO_RELAY_H_
