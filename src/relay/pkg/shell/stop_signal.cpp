// Waiting for the signal that stops the relay (SIGINT, SIGTERM): a handler installed only while
// a caller waits hands the signal to the waiting threads through a self-pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "relay/pkg/shell/command.h"

namespace vidaro::shell {

namespace {

// The self-pipe on which the handler hands a caught signal to the waiting threads.
int signal_pipe[2] = {-1, -1};  // under signal_mu
// The handler's copy of the writing end: a lock-free atomic is safe to read in a handler.
std::atomic<int> signal_write_fd{-1};

void OnStopSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!write(signal_write_fd.load(std::memory_order_acquire), &b, 1);
  errno = saved;
}

std::mutex signal_mu;
int signal_waiters = 0;  // under signal_mu; the handler is installed while this is not 0
struct sigaction before_int, before_term;  // under signal_mu: what the handler replaced

}  // namespace

std::string WaitForSignal() {
  {
    std::lock_guard lock(signal_mu);
    if (signal_pipe[0] < 0 && pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      std::fprintf(stderr, "signal pipe: %s\n", std::strerror(errno));
      std::abort();
    }
    signal_write_fd.store(signal_pipe[1], std::memory_order_release);
    if (signal_waiters++ == 0) {
      unsigned char stale[64];
      while (read(signal_pipe[0], stale, sizeof stale) > 0) {
      }
      struct sigaction sa {};
      sa.sa_handler = OnStopSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(SIGINT, &sa, &before_int);
      sigaction(SIGTERM, &sa, &before_term);
    }
  }
  // The handler runs on whichever thread takes the signal; this one can always take it, even
  // when every other thread blocks it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  unsigned char sig = 0;
  for (;;) {
    pollfd pfd{signal_pipe[0], POLLIN, 0};
    (void)poll(&pfd, 1, -1);  // EINTR and a byte another waiter took: look again
    if (read(signal_pipe[0], &sig, 1) == 1) break;
  }
  {
    std::lock_guard lock(signal_mu);
    if (--signal_waiters == 0) {
      sigaction(SIGINT, &before_int, nullptr);
      sigaction(SIGTERM, &before_term, nullptr);
    }
  }
  return sig == SIGINT ? "interrupt" : "terminated";
}

void RunUntilSignal() {
  const std::string name = WaitForSignal();
  std::fprintf(stderr, "exit with signal: %s\n", name.c_str());
  std::fflush(stderr);
}

}  // namespace vidaro::shell
