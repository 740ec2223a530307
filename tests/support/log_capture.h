// The text log's lines, captured while a LogCapture is the log's writer.
#ifndef TILTARA_TESTS_SUPPORT_LOG_CAPTURE_H_
#define TILTARA_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/log.h"

namespace tiltara::testing {

class LogCapture : public app::LogWriter {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }

  // Every line so far as the log wrote it, each with its line end.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The message of each line: what follows "date time file:line: ", without the line end.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(MessageOf(l));
    return out;
  }
  bool Has(std::string_view part) const { return Text().find(part) != std::string::npos; }
  // Whether `part` shows within `limit`, for lines that other threads write.
  bool WaitFor(std::string_view part,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Has(part)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The messages so far that hold one of `parts`, in order; every line so far is forgotten.
  std::vector<std::string> Take(std::span<const std::string_view> parts) {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(mu_);
      lines.swap(lines_);
    }
    std::vector<std::string> out;
    for (const auto& l : lines) {
      std::string m = MessageOf(l);
      for (auto part : parts) {
        if (m.find(part) != std::string::npos) {
          out.push_back(std::move(m));
          break;
        }
      }
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  // The time holds no ": ", so the first one ends the place.
  static std::string MessageOf(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    const size_t at = line.find(": ");
    return std::string(at == std::string_view::npos ? line : line.substr(at + 2));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tiltara::testing

#endif  // TILTARA_TESTS_SUPPORT_LOG_CAPTURE_H_
