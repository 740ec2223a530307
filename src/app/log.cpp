// The process-wide text log: one writer, lines from any thread.

#include "app/log.h"

#include <chrono>
#include <cstdio>
#include <algorithm>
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

// The length of the valid UTF-8 sequence at `at` (RFC 3629: no overlong forms, no surrogates,
// nothing past U+10FFFF), 0 when there is none.
size_t Utf8Length(std::string_view s, size_t at) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - at < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; i++) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

// A control character: C0, DEL, or C1 (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F" in UTF-8:
// NEL ends a line in some viewers, CSI starts a terminal's escape sequence as ESC "[" does).
bool IsControl(std::string_view s, size_t at, size_t n) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (n == 1) return c < 0x20 || c == 0x7F;
  return n == 2 && c == 0xC2 && static_cast<unsigned char>(s[at + 1]) < 0xA0;
}

}  // namespace

std::string EscapeLogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    size_t n = Utf8Length(text, at);
    if (n > 0 && !IsControl(text, at, n)) {
      out.append(text.substr(at, n));
      at += n;
      continue;
    }
    for (const size_t end = at + std::max<size_t>(n, 1); at < end; ++at) {
      const auto c = static_cast<unsigned char>(text[at]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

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
  // The message's own line end is the line's; any other is escaped with the rest.
  if (message.ends_with('\n')) message.remove_suffix(1);
  line += EscapeLogText(message);
  line += '\n';
  writer->Write(line);
}

void SetLogWriter(std::shared_ptr<LogWriter> writer) {
  std::lock_guard lock(State().mu);
  State().writer = std::move(writer);
}

}  // namespace tiltara::app
