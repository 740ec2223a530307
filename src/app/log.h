#ifndef TILTARA_APP_LOG_H_
#define TILTARA_APP_LOG_H_

#include <source_location>
#include <string_view>

namespace tiltara::app {

// Writes one whole line to the text log ("app.log"): local date and time to the second, the
// caller's file name and line, then the message, e.g.
// "2026/12/15 03:36:16 quvo_camera.cpp:42: [QuvoCamera] 执行管道反初始化". Safe from any thread;
// lines from several threads never interleave. Before the log is opened, lines are dropped.
void Log(std::string_view message,
         std::source_location where = std::source_location::current());

}  // namespace tiltara::app

#endif  // TILTARA_APP_LOG_H_
