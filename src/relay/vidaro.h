// The page's face of the relay ("VIDARO"): start it, put the camera's picture on a stream, stop it.
#ifndef VIDARO_VIDARO_H_
#define VIDARO_VIDARO_H_

#include <functional>
#include <string>
#include <vector>

#include "shell/bound.h"

namespace vidaro {

// The object "VIDARO" through which the page starts the relay and puts the camera's picture on
// the stream "Quvo": methods InitRTC, StartStream, StopStream and GetAPIConfig.
tiltara::shell::BoundObject BindVIDARO();

// Starts the relay modules with the given switches, once per process; later calls do nothing.
// Returns when the relay serves (or could not), without waiting for a signal.
void StartRelay(const std::vector<std::string>& args);

// Runs when InitRTC's wait ends on SIGINT or SIGTERM; the host ends the program there as if
// its window had closed. Without one, InitRTC just returns.
void OnStopSignal(std::function<void()> hook);

// What the bound methods do (tests call these directly). InitRTC starts the relay, then waits
// for SIGINT or SIGTERM; a second call returns at once.
void InitRTC();
void StartStream(const std::string& source);
void StopStream();
// ":" and the API port in use; "" before the API has started.
std::string APIListenAddr();

}  // namespace vidaro

#endif  // VIDARO_VIDARO_H_
