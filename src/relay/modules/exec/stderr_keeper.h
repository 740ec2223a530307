#ifndef VIDARO_MODULES_EXEC_STDERR_KEEPER_H_
#define VIDARO_MODULES_EXEC_STDERR_KEEPER_H_

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

namespace vidaro::exec {

// Keeps the last bytes a process wrote to its standard error: the real error usually comes
// last, after the banner and the warnings.
class StderrKeeper {
 public:
  static constexpr size_t kKeep = 512;

  void Write(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mu_);
    buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (buf_.size() > kKeep) {
      buf_.erase(0, buf_.size() - kKeep);
      cut_ = true;
    }
  }
  // The kept text, with "..." in front when earlier bytes were dropped.
  std::string String() const {
    std::lock_guard lock(mu_);
    return cut_ ? "..." + buf_ : buf_;
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
  bool cut_ = false;
};

}  // namespace vidaro::exec

#endif  // VIDARO_MODULES_EXEC_STDERR_KEEPER_H_
