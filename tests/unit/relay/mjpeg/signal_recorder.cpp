// Test helper: a process that records in a file every signal it is sent and when, so that a
// test sees what the relay's process runner really does to a process it stops.
//
//   signal_recorder RECORD
//
// Writes "ready PID MS" to RECORD, then the start of a JPEG picture to standard output (so the
// exec source's format detection takes it), and then runs until it is killed. Each caught
// signal adds "signal NUMBER MS"; after SIGTERM it also writes 256 KiB to standard output and a
// line to standard error, as a program finishing its output does, and adds "flushed MS". MS is
// CLOCK_MONOTONIC in milliseconds. SIGPIPE keeps its default: a closed pipe ends the process.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int wake[2];

void OnSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!write(wake[1], &b, 1);
}

long long Millis() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Record(int fd, const std::string& line) {
  WriteAll(fd, (line + "\n").data(), line.size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: signal_recorder RECORD\n");
    return 2;
  }
  const int record = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (record < 0 || pipe(wake) != 0) return 2;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaction(s, &sa, nullptr);
  Record(record, "ready " + std::to_string(getpid()) + " " + std::to_string(Millis()));

  unsigned char jpeg[64] = {0xFF, 0xD8, 0xFF, 0xDB};
  WriteAll(1, jpeg, sizeof jpeg);

  for (;;) {
    unsigned char sig = 0;
    ssize_t n = read(wake[0], &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return 1;
    Record(record, "signal " + std::to_string(sig) + " " + std::to_string(Millis()));
    if (sig == SIGTERM) {
      std::vector<char> last(256 * 1024, 'x');
      WriteAll(1, last.data(), last.size());
      static const char kBye[] = "Exiting normally, received signal 15.\n";
      WriteAll(2, kBye, sizeof kBye - 1);
      Record(record, "flushed " + std::to_string(Millis()));
    }
  }
}
