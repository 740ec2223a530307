#ifndef TILTARA_TESTS_LOAD_COUNTS_H_
#define TILTARA_TESTS_LOAD_COUNTS_H_

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

namespace vidaro::load {

// The threads of this process.
inline size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// A file of /proc, or "" when it cannot be read (its process may end meanwhile).
inline std::string ProcFile(const std::filesystem::path& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Children of this process running `sleep <arg>` (the dial of a source that never answers).
inline int SleepChildren(const std::string& arg) {
  const std::string ppid = std::to_string(getpid());
  const std::string want = std::string("sleep") + '\0' + arg + '\0';
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = ProcFile(e.path() / "stat");
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::string rest = text.substr(close + 2);  // the state, then the parent's pid
    rest = rest.substr(rest.find(' ') + 1);
    if (rest.substr(0, rest.find(' ')) != ppid) continue;
    if (ProcFile(e.path() / "cmdline") == want) n++;
  }
  return n;
}

// Polls `pred` until it holds; false when `limit` passes first.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vidaro::load

#endif  // TILTARA_TESTS_LOAD_COUNTS_H_
