#ifndef TILTARA_APP_LOG_H_
#define TILTARA_APP_LOG_H_

// The text log every part of the program writes to.

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace tiltara::app {

// Where the text log's lines go. Write gets one whole line per call and must be safe to call
// from any thread.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes one whole line to the text log ("app.log"): local date and time to the second, the
// caller's file name and line, then the message, e.g.
// "2026/12/15 03:36:16 quvo_camera.cpp:42: [QuvoCamera] 执行管道反初始化". Safe from any thread;
// lines from several threads never interleave. Before the log is opened, lines are dropped.
void Log(std::string_view message, std::source_location where = std::source_location::current());

// The text with every byte that is not part of valid UTF-8 written as "\xHH" (a name a peer
// sent, say); valid UTF-8 is left as it is. Log applies it to every line.
std::string EscapeInvalidUtf8(std::string_view text);

// Makes `writer` the log's output (nullptr: lines are dropped from now on).
void SetLogWriter(std::shared_ptr<LogWriter> writer);

}  // namespace tiltara::app

#endif  // TILTARA_APP_LOG_H_
