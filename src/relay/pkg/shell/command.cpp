// Starts external programs from argument vectors and watches them on the relay's I/O pool:
// their exit, their standard error, and the kill signal with its grace period. Waiting for the
// relay's own stop signal is in stop_signal.cpp.
#include "relay/pkg/shell/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <set>

#include "relay/core/net.h"
#include "relay/pkg/shell/shell.h"

extern char** environ;

namespace vidaro::shell {

using tiltara::Error;
using tiltara::Result;
using tiltara::Status;

namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

// A bare name is looked up on PATH, as a shell would.
Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0;;) {
    size_t end = path.find(':', start);
    std::string dir(path.substr(start, end == std::string_view::npos ? end : end - start));
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Error("exec: \"" + name + "\": executable file not found in $PATH");
}

struct SpawnJob {
  std::string path;
  const std::vector<std::string>* argv;
  int fds[3];  // standard input, output, error of the child
};

// Forks on a thread that lives as long as the relay (one of the I/O pool's or the worker pool's):
// the child's parent-death signal fires when the thread that forked it ends, so a short-lived
// caller thread must not be the one that forks.
class Launcher {
 public:
  static Result<pid_t> Spawn(const SpawnJob& job) {
    if (core::OnIoThread() || core::WorkerPool().get_executor().running_in_this_thread()) {
      return Fork(job);
    }
    std::packaged_task<Result<pid_t>()> task([&job] { return Fork(job); });
    auto result = task.get_future();
    boost::asio::post(core::WorkerPool(), std::move(task));
    return result.get();
  }

 private:
  static Result<pid_t> Fork(const SpawnJob& job) {
    std::vector<char*> argv;
    for (const std::string& a : *job.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int report[2];  // the child writes errno here when exec fails
    if (pipe2(report, O_CLOEXEC) != 0) return Error("pipe: " + ErrnoText(errno));
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      int e = errno;
      close(report[0]);
      close(report[1]);
      return Error("fork/exec " + job.path + ": " + ErrnoText(e));
    }
    if (pid == 0) {
      // Child: async-signal-safe calls only.
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP}) signal(s, SIG_DFL);
      for (int i = 0; i < 3; ++i) {
        if (dup2(job.fds[i], i) < 0) goto fail;
      }
      if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
          if (fd != report[1]) close(fd);
        }
      }
      execve(job.path.c_str(), argv.data(), environ);
    fail:
      int e = errno;
      (void)!write(report[1], &e, sizeof e);
      _exit(127);
    }
    close(report[1]);
    int e = 0;
    ssize_t n;
    do {
      n = read(report[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == sizeof e) {
      waitpid(pid, nullptr, 0);
      return Error("fork/exec " + job.path + ": " + ErrnoText(e));
    }
    return pid;
  }
};

// The pids of started, not yet reaped commands: each still names its process group.
std::mutex live_mu;
std::set<pid_t>& Live() {
  // Never destroyed: an I/O thread may still reap a process while the program exits.
  static auto* live = new std::set<pid_t>;
  return *live;
}

std::string SignalName(int s) {
  const char* name = strsignal(s);
  return name ? name : "signal " + std::to_string(s);
}

}  // namespace

namespace asio = boost::asio;

// What the I/O pool's handlers touch. They run on one strand, so the descriptors and the timer
// are never used by two threads at once; the flags are guarded by `mu`.
struct Command::State : std::enable_shared_from_this<State> {
  State() : strand(asio::make_strand(core::IoContext())) {}

  // The process's exit: the pidfd becomes readable, so the reap below does not block.
  void WatchExit() {
    pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](boost::system::error_code) { self->Reap(); });
  }

  void Reap() {
    if (killer) killer->cancel();
    if (abandoned) LetGoOfPipes();
    {
      // Before the reap: KillAll must never signal a group whose id could be reused.
      std::lock_guard live_lock(live_mu);
      Live().erase(pid);
    }
    std::lock_guard lock(mu);
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        err = Error("exit status " + std::to_string(WEXITSTATUS(status)));
      } else if (WIFSIGNALED(status)) {
        err = Error("signal: " + SignalName(WTERMSIG(status)));
      }
    }
    exited = true;
    cv.notify_all();
  }

  void ReadStderr() {
    errfd->async_read_some(asio::buffer(errbuf), [self = shared_from_this()](
                                                     boost::system::error_code ec, size_t n) {
      if (n > 0) {
        std::lock_guard lock(self->sink_mu);
        if (self->sink) self->sink(std::span<const uint8_t>(self->errbuf.data(), n));
      }
      if (!ec) return self->ReadStderr();
      boost::system::error_code ignored;
      self->errfd->close(ignored);
      std::lock_guard lock(self->mu);
      self->stderr_done = true;
      self->cv.notify_all();
    });
  }

  // The command is gone while its process may still be finishing after a gentle signal: its
  // output is read and dropped until it exits, so that a last write neither blocks on a full
  // pipe nor ends it with SIGPIPE before its grace period is over.
  void Abandon(int out) {
    abandoned = true;
    bool gone;
    {
      std::lock_guard lock(mu);
      gone = exited;
    }
    if (out >= 0) {
      outfd.emplace(strand, out);
      if (!gone) Drain();
    }
    if (gone) LetGoOfPipes();
  }

  void Drain() {
    outfd->async_read_some(asio::buffer(drainbuf), [self = shared_from_this()](
                                                     boost::system::error_code ec, size_t) {
      if (!ec) return self->Drain();
      boost::system::error_code ignored;
      self->outfd->close(ignored);
    });
  }

  // A descendant may keep the pipes open: once the command and its process are gone they are
  // let go of, so the state can go.
  void LetGoOfPipes() {
    boost::system::error_code ignored;
    if (errfd) errfd->close(ignored);
    if (outfd) outfd->close(ignored);
  }

  // A grace period after a gentle signal; a process still there then is killed.
  void ArmKiller(std::chrono::milliseconds delay) {
    killer.emplace(strand, delay);
    killer->async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      std::lock_guard lock(self->mu);
      self->Kill(SIGKILL);
    });
  }

  // Under mu. The process is not reaped yet (exited false), so its id still names it and its
  // group.
  void Kill(int signal) {
    if (pid > 0 && !exited) ::kill(-pid, signal);
  }

  asio::strand<asio::io_context::executor_type> strand;
  std::optional<asio::posix::stream_descriptor> pidfd;
  std::optional<asio::posix::stream_descriptor> errfd;
  // Once the command is gone (`abandoned`, read on the strand only), its output is drained.
  std::optional<asio::posix::stream_descriptor> outfd;
  bool abandoned = false;
  std::optional<asio::steady_timer> killer;
  std::array<uint8_t, 4096> errbuf;
  std::array<uint8_t, 4096> drainbuf;

  std::mutex sink_mu;  // held while the sink runs, so the destructor can take it away
  Sink sink;

  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;
  bool started = false;
  bool exited = false;  // the process is gone (reaped); never signal it after this
  bool stderr_done = true;
  bool closed = false;
  Status err;
};

Command::Command(std::vector<std::string> argv)
    : argv_(std::move(argv)), kill_signal_(SIGKILL), st_(std::make_shared<State>()) {}

Result<std::unique_ptr<Command>> Command::New(std::string_view text) {
  auto argv = QuoteSplit(text);
  if (argv.empty()) return Error("exec: no program in command line");
  return std::make_unique<Command>(std::move(argv));
}

Command::~Command() {
  // The holder is done with the process: it gets the cancel action, the kill signal and its
  // grace period, exactly as Close gives it.
  (void)Close();
  {
    // A sink running now finishes first; none runs after this.
    std::lock_guard lock(st_->sink_mu);
    st_->sink = nullptr;
  }
  asio::post(st_->strand, [st = st_, out = stdout_fd_] { st->Abandon(out); });
  for (int fd : {stdin_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void Command::PipeStdout() { pipe_stdout_ = true; }
Status Command::PipeStdin() {
  std::lock_guard lock(st_->mu);
  if (st_->started) return Error("exec: standard input after start");
  pipe_stdin_ = true;
  return {};
}
void Command::SetStderr(Sink sink) { stderr_sink_ = std::move(sink); }
void Command::SetKillSignal(int signal, std::chrono::milliseconds wait_delay) {
  kill_signal_ = signal;
  wait_delay_ = wait_delay;
}
void Command::OnKill(std::function<void(int)> note) { on_kill_ = std::move(note); }

Status Command::Start() {
  {
    std::lock_guard lock(st_->mu);
    if (st_->started) return Error("exec: already started");
    if (st_->closed) return Error("exec: closed");
  }
  auto path = LookPath(argv_.front());
  if (!path) return path.error();

  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Error("open /dev/null: " + ErrnoText(errno));
  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  auto cleanup = [&] {
    for (int fd : {devnull, out[0], out[1], err[0], err[1], in[0], in[1]}) {
      if (fd >= 0) close(fd);
    }
  };
  if ((pipe_stdout_ && pipe2(out, O_CLOEXEC) != 0) || (stderr_sink_ && pipe2(err, O_CLOEXEC) != 0) ||
      (pipe_stdin_ && pipe2(in, O_CLOEXEC) != 0) ||
      pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    cleanup();
    return Error("pipe: " + ErrnoText(e));
  }
  SpawnJob job{*path,
               &argv_,
               {pipe_stdin_ ? in[0] : devnull, pipe_stdout_ ? out[1] : devnull,
                stderr_sink_ ? err[1] : devnull}};
  auto pid = Launcher::Spawn(job);
  close(devnull);
  devnull = -1;
  if (out[1] >= 0) close(out[1]);
  if (err[1] >= 0) close(err[1]);
  if (in[0] >= 0) close(in[0]);
  out[1] = err[1] = in[0] = -1;
  if (!pid) {
    cleanup();
    return pid.error();
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    int e = errno;
    ::kill(-*pid, SIGKILL);
    while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    return Error("pidfd_open: " + ErrnoText(e));
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  {
    std::lock_guard live_lock(live_mu);
    Live().insert(*pid);
  }
  {
    std::lock_guard lock(st_->mu);
    pid_ = *pid;
    stdout_fd_ = out[0];
    stdin_fd_ = in[1];
    st_->pid = *pid;
    st_->started = true;
    st_->stderr_done = err[0] < 0;
    st_->sink = stderr_sink_;
    st_->pidfd.emplace(st_->strand, pidfd);
    if (err[0] >= 0) st_->errfd.emplace(st_->strand, err[0]);
    if (st_->closed) {
      if (on_kill_) on_kill_(kill_signal_);
      st_->Kill(kill_signal_);
    }
  }
  asio::dispatch(st_->strand, [st = st_] {
    st->WatchExit();
    if (st->errfd) st->ReadStderr();
  });
  return {};
}

bool Command::WaitUntil(Clock::time_point deadline) {
  State& st = *st_;
  std::unique_lock lock(st.mu);
  if (!st.started) return true;
  if (!st.cv.wait_until(lock, deadline, [&] { return st.exited; })) return false;
  // Give the error stream a moment to drain, so its text is complete when the caller reads it;
  // a descendant that keeps it open must not hold the caller.
  st.cv.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::seconds(1)),
                   [&] { return st.stderr_done; });
  return true;
}

Status Command::Wait() {
  WaitUntil(Clock::time_point::max());
  std::lock_guard lock(st_->mu);
  return st_->err;
}

bool Command::Done() const {
  std::lock_guard lock(st_->mu);
  return st_->exited;
}

Status Command::Close() {
  std::lock_guard lock(st_->mu);
  if (st_->closed) return {};
  st_->closed = true;
  // The wake pipe is made by Start before it marks the command started under this lock, so it
  // is read only once started: a Close racing a Start on another thread never touches it early.
  if (!st_->started) return {};
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (st_->exited) return {};
  if (on_kill_) on_kill_(kill_signal_);
  st_->Kill(kill_signal_);
  if (kill_signal_ != SIGKILL && wait_delay_.count() > 0) {
    // Posted, never run here: this thread holds mu.
    asio::post(st_->strand, [st = st_, delay = wait_delay_] {
      std::unique_lock lock(st->mu);
      if (st->exited) return;
      lock.unlock();
      st->ArmKiller(delay);
    });
  }
  return {};
}

Status Command::Run() {
  if (Status st = Start(); !st) return st;
  return Wait();
}

Result<size_t> Command::ReadStdout(std::span<uint8_t> dst, Clock::time_point deadline) {
  if (stdout_fd_ < 0) return Error("exec: standard output is not a pipe");
  for (;;) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Error("timeout", tiltara::ErrorKind::kTimeout);
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = poll(fds, 2, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error("poll: " + ErrnoText(errno));
    if (r == 0) continue;  // the deadline is checked above
    if (fds[1].revents) return Error("closed", tiltara::ErrorKind::kClosed);
    ssize_t n = read(stdout_fd_, dst.data(), dst.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Error("read: " + ErrnoText(errno));
    return static_cast<size_t>(n);
  }
}

Result<size_t> Command::WriteStdin(std::span<const uint8_t> src) {
  int fd = -1;
  {
    std::lock_guard lock(st_->mu);  // Start sets it, maybe while audio already arrives
    fd = stdin_fd_;
  }
  if (fd < 0) return Error("exec: standard input is not a pipe");
  // A process that is gone must give EPIPE, not a SIGPIPE for the whole program: the signal
  // stays blocked on this thread for the write and a pending one is taken back.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  size_t done = 0;
  int err = 0;
  while (done < src.size()) {
    ssize_t n = write(fd, src.data() + done, src.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == EPIPE && !sigismember(&old, SIGPIPE)) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return Error("write: " + ErrnoText(err));
  return done;
}

Result<std::string> Command::Output(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  Command cmd(std::move(argv));
  cmd.PipeStdout();
  if (Status st = cmd.Start(); !st) return st.error();
  const auto deadline = Clock::now() + limit;
  std::string out;
  uint8_t buf[16384];
  for (;;) {
    auto n = cmd.ReadStdout(buf, deadline);
    if (!n) {
      (void)cmd.Close();
      (void)cmd.Wait();
      return Error(cmd.argv_.front() + ": " + n.error().text() + " after " +
                   std::to_string(limit.count()) + " ms");
    }
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  if (!cmd.WaitUntil(deadline)) {
    (void)cmd.Close();
    (void)cmd.Wait();
    return Error(cmd.argv_.front() + ": timeout after " + std::to_string(limit.count()) + " ms");
  }
  if (Status st = cmd.Wait(); !st) return st.error();
  return out;
}

void KillAll() {
  std::lock_guard lock(live_mu);
  for (pid_t pid : Live()) ::kill(-pid, SIGKILL);
}

}  // namespace vidaro::shell
