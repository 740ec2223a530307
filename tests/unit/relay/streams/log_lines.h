// The text log's messages, captured while a LogLines is the log's writer.
#ifndef TESTS_UNIT_RELAY_STREAMS_LOG_LINES_H_
#define TESTS_UNIT_RELAY_STREAMS_LOG_LINES_H_

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/log.h"

namespace vidaro::streams::testing {

class LogLines : public tiltara::app::LogWriter {
 public:
  void Write(std::string_view line) override {
    // "date time file:line: message\n": the time holds no ": ", so the first one ends the
    // place.
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const size_t at = line.find(": ");
    std::lock_guard lock(mu_);
    messages_.emplace_back(at == std::string_view::npos ? line : line.substr(at + 2));
  }
  // The messages so far that hold one of `parts`, in order; the rest is forgotten.
  std::vector<std::string> Take(std::span<const std::string_view> parts) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& m : messages_) {
      for (auto part : parts) {
        if (m.find(part) != std::string::npos) {
          out.push_back(std::move(m));
          break;
        }
      }
    }
    messages_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

}  // namespace vidaro::streams::testing

#endif  // TESTS_UNIT_RELAY_STREAMS_LOG_LINES_H_
