// The relay's levelled event logger: text lines to standard output, JSON lines to the ring that
// "api/log" serves.
#include "relay/modules/app/event_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "app/log.h"
#include "relay/core/helpers.h"
#include "relay/core/json_text.h"
#include "relay/modules/app/app.h"
#include "relay/pkg/tcp/url.h"

namespace vidaro::app {

// Names match exactly, in lower case. An empty string means info, while an unknown name gives
// nullopt, so the caller can tell a bad setting from an absent one.
std::optional<Level> ParseLevel(std::string_view s) {
  if (s == "trace") return Level::kTrace;
  if (s == "debug") return Level::kDebug;
  if (s == "info" || s.empty()) return Level::kInfo;
  if (s == "warn") return Level::kWarn;
  if (s == "error") return Level::kError;
  if (s == "fatal") return Level::kFatal;
  return std::nullopt;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  return "";
}

// One chunk exists from the start, so chunks_[write_] is valid for the first Write and for
// Contents on an empty ring.
Ring::Ring() { chunks_.emplace_back(); }

IoResult Ring::Write(core::Bytes data) {
  std::lock_guard lock(mu_);
  // An entry is never split: if it does not fit in the current chunk, it goes whole into the next.
  // One larger than kChunkSize is still stored, and that chunk grows past the size.
  if (chunks_[write_].size() + data.size() > kChunkSize) {
    write_ = (write_ + 1) % kChunks;
    // Catching up with read_ gives up the oldest chunk whole. If kChunks were 4, with write_ 3 and
    // read_ 0, write_ becomes 0 and read_ 1.
    if (write_ == read_) read_ = (read_ + 1) % kChunks;
    // Chunks are created on the first lap only; write_ is at most one past the last, so
    // emplace_back lands exactly at index write_. Later laps reuse them.
    if (write_ < chunks_.size()) {
      chunks_[write_].clear();
    } else {
      chunks_.emplace_back();
    }
  }
  chunks_[write_].append(reinterpret_cast<const char*>(data.data()), data.size());
  return {data.size(), {}};
}

std::string Ring::Contents() {
  std::string out;
  std::lock_guard lock(mu_);
  out.reserve(1 << 20);
  // The end test comes after the append, so read_ == write_ still yields one chunk. With kChunks
  // 4, read_ 2 and write_ 1, the order is 2, 3, 0, 1, oldest first.
  for (size_t i = read_;; i = (i + 1) % kChunks) {
    out += chunks_[i];
    if (i == write_) break;
  }
  return out;
}

IoResult Ring::WriteTo(core::Writer& w) {
  const std::string all = Contents();  // copied under the lock, written outside it
  return w.Write(core::AsBytes(all));
}

void Ring::Reset() {
  std::lock_guard lock(mu_);
  // Clearing the first chunk is enough: Contents stops at write_, and Write clears each older
  // chunk before reusing it.
  chunks_[0].clear();
  read_ = write_ = 0;
}

Ring& MemoryLog() {
  static Ring* ring = new Ring();  // outlives every thread that logs at exit
  return *ring;
}

// Without a logger the event collects nothing, here and in the other setters. Setting a key twice
// keeps the later value.
Event& Event::Str(std::string_view key, std::string_view value) {
  if (logger_) fields_[std::string(key)] = std::string(value);
  return *this;
}

Event& Event::Int(std::string_view key, int64_t value) {
  if (logger_) fields_[std::string(key)] = value;
  return *this;
}

Event& Event::Any(std::string_view key, nlohmann::ordered_json value) {
  if (logger_) fields_[std::string(key)] = std::move(value);
  return *this;
}

// An ok status adds no field, so callers can pass a result without testing it first.
Event& Event::Err(const Status& status) {
  if (logger_ && !status.ok()) fields_["error"] = status.error().text();
  return *this;
}

Event& Event::Caller(std::source_location where) {
  if (logger_) fields_["caller"] = core::Caller(where);
  return *this;
}

void Event::Msg(std::string_view message) {
  if (logger_) logger_->Write(level_, fields_, message);
  // Outside the logger_ test on purpose of order: a fatal event ends the process even when there
  // is no logger to write it, and any line is written before Exit runs the hooks.
  if (level_ == Level::kFatal) Exit(1);
}

std::string EventJSON(Level level, const nlohmann::ordered_json& fields, int64_t time_ms,
                      std::string_view message) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["level"] = LevelName(level);
  for (const auto& [k, v] : fields.items()) j[k] = v;
  // Set after the fields, so a field named "time" is overwritten by the event's own time; a field
  // named "level" would replace the level set above.
  j["time"] = time_ms;
  if (!message.empty()) j["message"] = std::string(message);
  return core::JsonText(j);
}

namespace {

std::mutex stdout_mu;

std::string TextLine(Level level, const nlohmann::ordered_json& fields, int64_t time_ms,
                     std::string_view message, bool color) {
  static const char* const kShort[] = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL"};
  static const char* const kColor[] = {"35", "33", "32", "31", "31;1", "31;1"};
  // The tables begin at trace, so Level must run in order from -1 for trace to 4 for fatal;
  // another value would index outside them.
  const int li = static_cast<int>(level) + 1;
  const std::time_t secs = static_cast<std::time_t>(time_ms / 1000);
  std::tm tm{};
  // The _r form fills this call's own tm; several threads may format lines at once, since
  // stdout_mu is not held here.
  localtime_r(&secs, &tm);
  char head[64];
  std::snprintf(head, sizeof head, "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(time_ms % 1000));
  std::string line = color ? std::string("\x1b[90m") + head + "\x1b[0m" : std::string(head);
  line += color ? std::string("\x1b[") + kColor[li] + "m" + kShort[li] + "\x1b[0m" : kShort[li];
  // The message and the fields may hold what a peer sent: escaped, so that one event is one
  // line (the time and level above are the logger's own, colours included).
  if (!message.empty()) line += " " + tiltara::app::EscapeLogText(message);
  for (const auto& [k, v] : fields.items()) {
    line += " " + tiltara::app::EscapeLogText(k) + "=" +
            tiltara::app::EscapeLogText(v.is_string() ? v.get_ref<const std::string&>()
                                                      : core::JsonText(v));
  }
  return line + "\n";
}

}  // namespace

void Logger::Write(Level level, const nlohmann::ordered_json& fields,
                   std::string_view message) const {
  // One clock reading serves both lines, so an event carries the same time in the ring and on
  // standard output.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Every event leaves the process (api/log, standard output), and many carry a source or an
  // error that names a camera's address: the lines are masked here, whoever wrote the event.
  std::string json = tcp::MaskCredentials(EventJSON(level, fields, now, message)) + "\n";
  // The ring takes and releases its own lock here, before stdout_mu is taken, so the two are never
  // held together.
  MemoryLog().Write(core::AsBytes(json));
  // Decided once, at the first event: output sent to a file or pipe gets no colour codes.
  static const bool color = isatty(STDOUT_FILENO) == 1;
  std::string text = tcp::MaskCredentials(TextLine(level, fields, now, message, color));
  std::lock_guard lock(stdout_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vidaro::app
