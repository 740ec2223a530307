#include "relay/pkg/shell/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <future>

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

// Starts processes from one thread that lives as long as the relay: the child's parent-death
// signal fires when the thread that forked it ends, so a short-lived caller thread must not be
// the one that forks.
class Launcher {
 public:
  static Launcher& Get() {
    static Launcher* launcher = new Launcher();  // never destroyed: its thread outlives main
    return *launcher;
  }

  Result<pid_t> Spawn(SpawnJob job) {
    std::packaged_task<Result<pid_t>()> task([&job] { return Fork(job); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Launcher() { std::thread([this] { Loop(); }).detach(); }

  void Loop() {
    for (;;) {
      std::packaged_task<Result<pid_t>()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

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

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<Result<pid_t>()>> queue_;
};

std::string SignalName(int s) {
  const char* name = strsignal(s);
  return name ? name : "signal " + std::to_string(s);
}

}  // namespace

Command::Command(std::vector<std::string> argv) : argv_(std::move(argv)), kill_signal_(SIGKILL) {}

Result<std::unique_ptr<Command>> Command::New(std::string_view text) {
  auto argv = QuoteSplit(text);
  if (argv.empty()) return Error("exec: no program in command line");
  return std::make_unique<Command>(std::move(argv));
}

Command::~Command() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (started_ && !exited_) Kill(SIGKILL);
  }
  for (std::thread* t : {&killer_, &waiter_, &stderr_thread_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
  for (int fd : {stdout_fd_, stdin_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void Command::PipeStdout() { pipe_stdout_ = true; }
Status Command::PipeStdin() {
  std::lock_guard lock(mu_);
  if (started_) return Error("exec: standard input after start");
  pipe_stdin_ = true;
  return {};
}
void Command::SetStderr(Sink sink) { stderr_sink_ = std::move(sink); }
void Command::SetKillSignal(int signal, std::chrono::milliseconds wait_delay) {
  kill_signal_ = signal;
  wait_delay_ = wait_delay;
}

Status Command::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_) return Error("exec: already started");
    if (closed_) return Error("exec: closed");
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
  auto pid = Launcher::Get().Spawn(job);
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
  std::lock_guard lock(mu_);
  pid_ = *pid;
  stdout_fd_ = out[0];
  stdin_fd_ = in[1];
  started_ = true;
  waiter_ = std::thread([this] { WaitLoop(); });
  if (err[0] >= 0) {
    stderr_done_ = false;
    stderr_thread_ = std::thread([this, fd = err[0]] { StderrLoop(fd); });
  }
  if (closed_) Kill(kill_signal_);
  return {};
}

void Command::WaitLoop() {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    err_ = Error("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    err_ = Error("signal: " + SignalName(WTERMSIG(status)));
  }
  exited_ = true;
  cv_.notify_all();
}

void Command::StderrLoop(int fd) {
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    stderr_sink_(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
  }
  close(fd);
  std::lock_guard lock(mu_);
  stderr_done_ = true;
  cv_.notify_all();
}

bool Command::WaitUntil(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!started_) return true;
  if (!cv_.wait_until(lock, deadline, [&] { return exited_; })) return false;
  // Give the error stream a moment to drain, so its text is complete when the caller reads it;
  // a descendant that keeps it open must not hold the caller.
  cv_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::seconds(1)),
                 [&] { return stderr_done_; });
  return true;
}

Status Command::Wait() {
  WaitUntil(Clock::time_point::max());
  std::lock_guard lock(mu_);
  return err_;
}

bool Command::Done() const {
  std::lock_guard lock(mu_);
  return exited_;
}

void Command::Kill(int signal) {
  // The process is not reaped yet (exited_ false), so its id still names it and its group.
  if (pid_ > 0 && !exited_) ::kill(-pid_, signal);
}

Status Command::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (!started_ || exited_) return {};
  Kill(kill_signal_);
  if (kill_signal_ != SIGKILL && wait_delay_.count() > 0) {
    killer_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, wait_delay_, [&] { return exited_; })) Kill(SIGKILL);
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
    std::lock_guard lock(mu_);  // Start sets it, maybe while audio already arrives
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

std::string WaitForSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig == SIGINT ? "interrupt" : "terminated";
}

}  // namespace vidaro::shell
