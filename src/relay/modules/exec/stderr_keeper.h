// The standard error of a process the exec source started, kept for its error texts.
#ifndef VIDARO_MODULES_EXEC_STDERR_KEEPER_H_
#define VIDARO_MODULES_EXEC_STDERR_KEEPER_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/pkg/tcp/url.h"

namespace vidaro::exec {

// Keeps the first bytes a process wrote to its standard error. The transcoder names its input
// there, camera password included, and the text goes into error answers and events: it is
// kept masked. Whole lines are masked as they end; a line not ended yet (still being written,
// the process dead in the middle of it, or too long) is masked as cut short, so an address
// that has not reached its "@" yet shows no part of its password.
class StderrKeeper {
 public:
  static constexpr size_t kKeep = 512;
  // A line longer than this is masked as cut and kept to here; the rest of it is dropped.
  static constexpr size_t kLongestLine = 4096;
  // Called with each line once it has ended, masked (the debug log of the process's errors).
  using LineSink = std::function<void(std::string_view)>;

  StderrKeeper() = default;
  explicit StderrKeeper(LineSink on_line) : on_line_(std::move(on_line)) {}

  void Write(std::span<const uint8_t> bytes) {
    std::vector<std::string> ended;
    {
      std::lock_guard lock(mu_);
      for (uint8_t b : bytes) {
        if (!on_line_ && kept_.size() >= kKeep) return;  // nothing more is kept or shown
        const char c = static_cast<char>(b);
        const bool end = c == '\n' || c == '\r';
        if (dropping_) {
          dropping_ = !end;
          continue;
        }
        line_ += c;
        if (end) {
          ended.push_back(tcp::MaskCredentials(line_));
        } else if (line_.size() >= kLongestLine) {
          ended.push_back(tcp::MaskCutCredentials(line_) + "...\n");
          dropping_ = true;
        } else {
          continue;
        }
        line_.clear();
        if (kept_.size() < kKeep) kept_ += ended.back().substr(0, kKeep + 1 - kept_.size());
        if (!on_line_) ended.clear();
      }
    }
    for (const std::string& line : ended) on_line_(line);
  }

  // The kept text: the first kKeep bytes, followed by "..." when they are all used.
  std::string String() const {
    std::lock_guard lock(mu_);
    std::string all = kept_;
    if (all.size() < kKeep) all += tcp::MaskCutCredentials(line_);
    if (all.size() < kKeep) return all;
    all.resize(kKeep);
    return all + "...";
  }

 private:
  const LineSink on_line_;
  mutable std::mutex mu_;
  std::string kept_;  // masked lines, at most kKeep + 1 bytes (one more tells they went on)
  std::string line_;  // the line being written, not yet masked
  bool dropping_ = false;
};

}  // namespace vidaro::exec

#endif  // VIDARO_MODULES_EXEC_STDERR_KEEPER_H_
