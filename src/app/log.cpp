// The process-wide text log: one writer, lines from any thread.

#include "app/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

namespace tiltara::app {
namespace {

struct LogState {
  std::mutex mu;
  std::shared_ptr<LogWriter> writer;
};

// Never destroyed: threads that outlive main may still log while the process exits.
LogState& State() {
  static auto* state = new LogState;
  return *state;
}

std::string_view ShortName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void Log(std::string_view message, std::source_location where) {
  std::shared_ptr<LogWriter> writer;
  {
    std::lock_guard lock(State().mu);
    writer = State().writer;
  }
  if (!writer) return;

  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line(stamp);
  line += ShortName(where.file_name());
  line += ':';
  line += std::to_string(where.line());
  line += ": ";
  line += message;
  if (line.back() != '\n') line += '\n';
  writer->Write(line);
}

void SetLogWriter(std::shared_ptr<LogWriter> writer) {
  std::lock_guard lock(State().mu);
  State().writer = std::move(writer);
}

}  // namespace tiltara::app
