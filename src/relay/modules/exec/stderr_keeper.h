// The standard error of a process the exec source started, kept for its error texts.
#ifndef VIDARO_MODULES_EXEC_STDERR_KEEPER_H_
#define VIDARO_MODULES_EXEC_STDERR_KEEPER_H_

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "relay/pkg/tcp/url.h"

namespace vidaro::exec {

// Keeps the last bytes a process wrote to its standard error: the real error usually comes
// last, after the banner and the warnings. The transcoder names its input there, camera
// password included, and the text goes into error answers and events: it is kept masked. Lines
// are masked whole, before any cut, so an address is never cut short of its scheme unmasked.
class StderrKeeper {
 public:
  static constexpr size_t kKeep = 512;
  // A line longer than this is masked and kept up to its last blank here; the rest of it is
  // dropped.
  static constexpr size_t kLongestLine = 4096;

  void Write(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mu_);
    for (uint8_t b : bytes) {
      const char c = static_cast<char>(b);
      if (dropping_) {
        if (c == '\n') dropping_ = false;
        if (c == '\n') Keep("...\n");
        continue;
      }
      line_ += c;
      if (c == '\n') {
        Keep(tcp::MaskCredentials(line_));
        line_.clear();
      } else if (line_.size() >= kLongestLine) {
        // The word being written may be an address cut short of its "@": it goes too.
        const size_t blank = line_.find_last_of(" \t");
        Keep(tcp::MaskCredentials(line_.substr(0, blank == std::string::npos ? 0 : blank + 1)));
        line_.clear();
        dropping_ = true;
      }
    }
  }
  // The kept text, with "..." in front when earlier bytes were dropped.
  std::string String() const {
    std::lock_guard lock(mu_);
    std::string all = buf_ + tcp::MaskCredentials(line_);
    bool cut = cut_;
    if (all.size() > kKeep) {
      all.erase(0, all.size() - kKeep);
      cut = true;
    }
    return cut ? "..." + all : all;
  }

 private:
  void Keep(const std::string& masked) {
    buf_ += masked;
    if (buf_.size() > kKeep) {
      buf_.erase(0, buf_.size() - kKeep);
      cut_ = true;
    }
  }

  mutable std::mutex mu_;
  std::string buf_;   // masked whole lines, the last kKeep bytes
  std::string line_;  // the line being written, not yet masked
  bool dropping_ = false;
  bool cut_ = false;
};

}  // namespace vidaro::exec

#endif  // VIDARO_MODULES_EXEC_STDERR_KEEPER_H_
