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
// One call is one line: the message's line ends and other control characters are written
// escaped (EscapeLogText), its one final "\n" excepted.
void Log(std::string_view message, std::source_location where = std::source_location::current());

// The text as a log line shows it: every byte that is not part of valid UTF-8 and every control
// character (below 0x20, DEL, and U+0080 to U+009F) written as "\xHH", byte by byte; the rest of
// the UTF-8 is left as it is. A name a peer sent may hold anything: escaped, it can neither end
// the line and forge one of its own nor drive the terminal that shows it.
std::string EscapeLogText(std::string_view text);

// Makes `writer` the log's output (nullptr: lines are dropped from now on).
void SetLogWriter(std::shared_ptr<LogWriter> writer);

}  // namespace tiltara::app

#endif  // TILTARA_APP_LOG_H_
