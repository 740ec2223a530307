// The standard error of a process the exec source started, kept for its error texts.
#ifndef VIDARO_MODULES_EXEC_STDERR_KEEPER_H_
#define VIDARO_MODULES_EXEC_STDERR_KEEPER_H_

#include <algorithm>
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
// kept masked. Whole lines are masked as they end (a line that ends inside an address goes on
// with the next); a line not ended yet (still being written, the process dead in the middle of
// it, or too long) is masked as cut short, so an address that has not reached its "@" yet shows
// no part of its password.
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
      std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      // A piece at a time: up to and with the next line end, or the rest.
      while (!in.empty()) {
        if (!on_line_ && kept_.size() >= kKeep) return;  // nothing more is kept or shown
        size_t n = 0;
        while (n < in.size() && in[n] != '\n' && in[n] != '\r') ++n;
        const bool ends = n < in.size();
        const std::string_view piece = in.substr(0, ends ? n + 1 : n);
        in.remove_prefix(piece.size());
        if (dropping_) {
          dropping_ = !ends;
          continue;
        }
        const size_t take = std::min(piece.size(), kLongestLine - line_.size());
        line_.append(piece.substr(0, take));
        // A line end inside an address's authority may stand in its password ("admin:pw\r@"):
        // the line goes on with the next one, and is masked whole once it has its "@".
        if (take == piece.size() && ends && !tcp::EndsInAuthority(line_)) {
          ended.push_back(tcp::MaskCredentials(line_));
        } else if (line_.size() >= kLongestLine) {
          ended.push_back(tcp::MaskCutCredentials(line_) + "...\n");
          dropping_ = !(take < piece.size() && ends);  // the rest of the line is dropped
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
