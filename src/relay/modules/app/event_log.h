#ifndef VIDARO_MODULES_APP_EVENT_LOG_H_
#define VIDARO_MODULES_APP_EVENT_LOG_H_

// The relay's event log: levels, loggers and the ring of recent events.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/core/io.h"

namespace vidaro::app {

enum class Level : int8_t { kTrace = -1, kDebug, kInfo, kWarn, kError, kFatal };
std::optional<Level> ParseLevel(std::string_view s);
const char* LevelName(Level l);  // "info"

using core::IoResult;

// The in-memory ring of recent events: 16 chunks of 64 KiB, the oldest given up first.
class Ring : public core::Writer {
 public:
  static constexpr size_t kChunks = 16;
  static constexpr size_t kChunkSize = 64 * 1024;

  Ring();
  IoResult Write(core::Bytes data) override;  // always takes everything
  // The chunks oldest first, in one write.
  IoResult WriteTo(core::Writer& w);
  std::string Contents();
  void Reset();

 private:
  std::mutex mu_;
  std::vector<std::string> chunks_;  // grows to kChunks
  size_t read_ = 0, write_ = 0;
};

class Logger;

// One event being built; written by Msg. Inert when its level is dropped.
class Event {
 public:
  Event(const Logger* logger, Level level) : logger_(logger), level_(level) {}
  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Any(std::string_view key, nlohmann::ordered_json value);
  Event& Err(const Status& status);
  Event& Caller(std::source_location where = std::source_location::current());
  // Writes the event (a fatal one then ends the process with status 1).
  void Msg(std::string_view message = {});
  bool enabled() const { return logger_ != nullptr; }

 private:
  const Logger* logger_;
  Level level_;
  nlohmann::ordered_json fields_ = nlohmann::ordered_json::object();
};

// A levelled event logger: text lines to standard output, JSON lines to the ring.
class Logger {
 public:
  explicit Logger(Level level = Level::kInfo) : level_(level) {}
  Event Trace() const { return At(Level::kTrace); }
  Event Debug() const { return At(Level::kDebug); }
  Event Info() const { return At(Level::kInfo); }
  Event Warn() const { return At(Level::kWarn); }
  Event Error() const { return At(Level::kError); }
  Event Fatal() const { return At(Level::kFatal); }
  Level level() const { return level_; }

 private:
  friend class Event;
  Event At(Level l) const { return Event(l >= level_ ? this : nullptr, l); }
  void Write(Level level, const nlohmann::ordered_json& fields, std::string_view message) const;

  Level level_;
};

// The ring that every module's events go to.
Ring& MemoryLog();

// The JSON line of one event (without the newline); `time_ms` is the Unix time in ms.
std::string EventJSON(Level level, const nlohmann::ordered_json& fields, int64_t time_ms,
                      std::string_view message);

}  // namespace vidaro::app

#endif  // VIDARO_MODULES_APP_EVENT_LOG_H_
