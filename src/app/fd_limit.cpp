// The open-files limit, raised once at start-up.

#include "app/fd_limit.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "app/log.h"

namespace tiltara::app {
namespace {

// The most descriptors the kernel gives one process; setrlimit refuses more.
rlim_t KernelBound() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  if (in >> n && n > 0) return static_cast<rlim_t>(n);
  return 1 << 20;  // the kernel's default
}

std::string Text(rlim_t v) { return v == RLIM_INFINITY ? "unlimited" : std::to_string(v); }

}  // namespace

rlim_t RaiseOpenFilesLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    Log(std::string("打开文件数上限读取失败: ") + std::strerror(errno));
    return 0;
  }
  const rlim_t old = lim.rlim_cur;
  const rlim_t want = lim.rlim_max == RLIM_INFINITY ? KernelBound() : lim.rlim_max;
  if (old != RLIM_INFINITY && old < want) {
    lim.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      Log("打开文件数上限提高失败: " + Text(old) + " -> " + Text(want) + ": " +
          std::strerror(errno));
      return old;
    }
  }
  Log("打开文件数上限: " + Text(old) + " -> " + Text(lim.rlim_cur) + " (硬上限 " +
      Text(lim.rlim_max) + ")");
  return lim.rlim_cur;
}

}  // namespace tiltara::app
