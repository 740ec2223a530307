// The relay's one way to run an external program: argument vectors, pipes, kill signals.
#ifndef VIDARO_PKG_SHELL_COMMAND_H_
#define VIDARO_PKG_SHELL_COMMAND_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vidaro::shell {

// One external program run from an argument vector (never through a shell). The process gets
// /dev/null as standard input, inherits no other descriptors, leads its own process group and
// is killed when the relay goes away. Configure before Start; every other call is thread-safe.
// A running process holds no thread: its exit, its standard error and the kill after the grace
// period are watched on the relay's I/O pool.
class Command {
 public:
  using Sink = std::function<void(std::span<const uint8_t>)>;
  using Clock = std::chrono::steady_clock;

  explicit Command(std::vector<std::string> argv);
  // Gives a process still running what Close gives it (the kill signal and its grace period);
  // the I/O pool sees it to its end and reaps it, holding no thread meanwhile.
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Splits a command line with QuoteSplit; a line without a program is an error.
  static tiltara::Result<std::unique_ptr<Command>> New(std::string_view text);

  // Before Start: standard output becomes a pipe read with ReadStdout (else /dev/null).
  void PipeStdout();
  // Before Start: standard input becomes a pipe written with WriteStdin (else /dev/null).
  tiltara::Status PipeStdin();
  // Before Start: standard error goes to `sink`, called on an I/O thread (it must not block),
  // never after the command is destroyed.
  void SetStderr(Sink sink);
  // Before Start: the signal Close sends to the process group (default SIGKILL), and how long
  // a process may outlive that signal before it is killed (zero: no kill follows). Its output
  // is read and dropped meanwhile once the command is destroyed.
  void SetKillSignal(int signal, std::chrono::milliseconds wait_delay);
  // Before Start: told the signal each time Close sends it to the running process (with the
  // command's lock held: it must not call the command).
  void OnKill(std::function<void(int signal)> note);

  tiltara::Status Start();
  // Blocks until the process has ended; its error ("exit status 1", "signal: Killed") or none.
  tiltara::Status Wait();
  // As Wait, at most until `deadline`; false when the process is still running.
  bool WaitUntil(Clock::time_point deadline);
  bool Done() const;
  // Sends the kill signal to a running process; harmless when repeated or before Start.
  tiltara::Status Close();
  // Start, then Wait.
  tiltara::Status Run();

  // Reads the process's output: a count, 0 at its end, or an error when `deadline` passes
  // first ("timeout") or the command was closed ("closed").
  tiltara::Result<size_t> ReadStdout(std::span<uint8_t> dst,
                                     Clock::time_point deadline = Clock::time_point::max());

  // Writes all of `src` to the process's standard input; blocks while the pipe is full.
  tiltara::Result<size_t> WriteStdin(std::span<const uint8_t> src);

  const std::vector<std::string>& Args() const { return argv_; }
  pid_t Pid() const { return pid_; }

  // Runs `argv` and collects its standard output, killing it when `limit` passes first.
  static tiltara::Result<std::string> Output(std::vector<std::string> argv,
                                             std::chrono::milliseconds limit);

 private:
  struct State;  // shared with the I/O pool's handlers, which may outlive the command

  const std::vector<std::string> argv_;
  bool pipe_stdout_ = false;
  bool pipe_stdin_ = false;
  Sink stderr_sink_;
  int kill_signal_;
  std::function<void(int)> on_kill_;
  std::chrono::milliseconds wait_delay_{0};

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stdin_fd_ = -1;  // written without mu_: one writer at a time
  int wake_[2] = {-1, -1};  // Close wakes a blocked ReadStdout

  const std::shared_ptr<State> st_;
};

// Blocks until SIGINT or SIGTERM arrives at the process (on any thread); returns its name
// ("interrupt", "terminated"). The two signals are caught only while a call waits: before and
// after, they do what they did before (normally end the process, so a second one ends a stuck
// shut-down at once).
std::string WaitForSignal();

// WaitForSignal, then writes "exit with signal: " and the signal's name to standard error.
void RunUntilSignal();

// Kills the process group of every command still running; for a program about to end.
void KillAll();

}  // namespace vidaro::shell

#endif  // VIDARO_PKG_SHELL_COMMAND_H_
