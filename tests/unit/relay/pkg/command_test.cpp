#include "relay/pkg/shell/command.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vidaro::shell {
namespace {

using namespace std::chrono_literals;
using tiltara::Status;

std::string Stdout(Command& cmd) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = cmd.ReadStdout(buf, Command::Clock::now() + 10s);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

TEST(Command, ExitsAndErrors) {
  struct Case {
    const char* name;
    const char* line;
    std::string start_error;  // a prefix
    std::string wait_error;
  };
  const Case kCases[] = {
      {"success", "true", "", ""},
      {"exit_status", "false", "", "exit status 1"},
      {"missing_program", "no-such-program-here", "exec: \"no-such-program-here\": executable", ""},
      {"not_executable", "/etc/hostname", "fork/exec /etc/hostname: ", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cmd = Command::New(c.line);
    ASSERT_TRUE(cmd.ok());
    Status st = (*cmd)->Start();
    if (!c.start_error.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().text().starts_with(c.start_error)) << st.error().text();
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().text();
    Status w = (*cmd)->Wait();
    EXPECT_EQ(w.ok() ? "" : w.error().text(), c.wait_error);
  }
  EXPECT_FALSE(Command::New("  ").ok());
  EXPECT_FALSE(Command::New("a 'b").ok());
}

TEST(Command, ChildSeesOnlyDevNullAndItsPipes) {
  // A descriptor the relay forgot to mark close-on-exec must not reach the child.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  ASSERT_EQ(dup2(leak, 100), 100);
  close(leak);

  Command fds({"ls", "/proc/self/fd"});
  fds.PipeStdout();
  ASSERT_TRUE(fds.Start().ok());
  std::string listing = Stdout(fds);
  EXPECT_TRUE(fds.Wait().ok());
  EXPECT_EQ(listing, "0\n1\n2\n3\n");  // 3: the listing's own handle on the folder
  close(100);

  Command cat({"cat"});  // reads standard input: /dev/null ends it at once
  cat.PipeStdout();
  ASSERT_TRUE(cat.Start().ok());
  EXPECT_EQ(Stdout(cat), "");
  EXPECT_TRUE(cat.Wait().ok());
}

TEST(Command, OwnProcessGroupAndClose) {
  Command cmd({"sleep", "30"});
  ASSERT_TRUE(cmd.Start().ok());
  std::ifstream stat("/proc/" + std::to_string(cmd.Pid()) + "/stat");
  std::string pid, comm, state, ppid, pgrp;
  stat >> pid >> comm >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, pid);
  EXPECT_FALSE(cmd.Done());
  ASSERT_TRUE(cmd.Close().ok());
  ASSERT_TRUE(cmd.WaitUntil(Command::Clock::now() + 10s));
  EXPECT_EQ(cmd.Wait().error().text(), "signal: Killed");
  EXPECT_TRUE(cmd.Close().ok());  // again: harmless
}

// The child's parent-death signal follows the thread that forked it: a process started from a
// thread that ends at once must live on.
TEST(Command, OutlivesTheThreadThatStartedIt) {
  Command cmd({"sleep", "30"});
  std::thread starter([&] { ASSERT_TRUE(cmd.Start().ok()); });
  starter.join();
  EXPECT_FALSE(cmd.WaitUntil(Command::Clock::now() + 300ms));
  ASSERT_TRUE(cmd.Close().ok());
  EXPECT_EQ(cmd.Wait().error().text(), "signal: Killed");
}

TEST(Command, KillSignalAndStderr) {
  Command cmd({"sleep", "30"});
  cmd.SetKillSignal(SIGTERM, 5s);
  std::vector<int> told;  // each signal Close sends, and only those
  cmd.OnKill([&told](int signal) { told.push_back(signal); });
  ASSERT_TRUE(cmd.Start().ok());
  (void)cmd.Close();
  (void)cmd.Close();
  EXPECT_EQ(cmd.Wait().error().text(), "signal: Terminated");
  EXPECT_EQ(told, std::vector<int>{SIGTERM});

  std::string err;
  Command ls({"ls", "/no/such/path"});
  ls.SetStderr([&](std::span<const uint8_t> b) { err.append(b.begin(), b.end()); });
  ASSERT_TRUE(ls.Start().ok());
  EXPECT_FALSE(ls.Wait().ok());
  EXPECT_NE(err.find("/no/such/path"), std::string::npos) << err;
}

TEST(Command, GraceEndsInKill) {
  // Ignores the gentle signal: the kill after the grace period must still come.
  Command cmd({"python3", "-c",
               "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
               "print(flush=True); time.sleep(30)"});
  cmd.PipeStdout();
  cmd.SetKillSignal(SIGTERM, 200ms);
  ASSERT_TRUE(cmd.Start().ok());
  uint8_t buf[16];
  ASSERT_TRUE(cmd.ReadStdout(buf, Command::Clock::now() + 20s).ok());  // the handler is set
  (void)cmd.Close();
  ASSERT_TRUE(cmd.WaitUntil(Command::Clock::now() + 20s));
  EXPECT_EQ(cmd.Wait().error().text(), "signal: Killed");
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

TEST(Command, RunningProcessesHoldNoThread) {
  {  // the first process brings up the pools every later one shares
    Command warm({"true"});
    warm.SetStderr([](std::span<const uint8_t>) {});
    ASSERT_TRUE(warm.Run().ok());
  }
  const size_t before = Threads();
  std::vector<std::unique_ptr<Command>> cmds;
  for (int i = 0; i < 10; i++) {
    cmds.push_back(std::make_unique<Command>(std::vector<std::string>{"sleep", "30"}));
    cmds.back()->SetStderr([](std::span<const uint8_t>) {});
    cmds.back()->SetKillSignal(SIGTERM, 5s);
    ASSERT_TRUE(cmds.back()->Start().ok());
  }
  for (auto& c : cmds) (void)c->Close();  // each has a grace period running now
  EXPECT_LE(Threads(), before + 1);
  for (auto& c : cmds) EXPECT_EQ(c->Wait().error().text(), "signal: Terminated");
}

TEST(Command, ReadEndsOnClose) {
  Command cmd({"sleep", "30"});
  cmd.PipeStdout();
  ASSERT_TRUE(cmd.Start().ok());
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)cmd.Close();
  });
  uint8_t buf[16];
  auto n = cmd.ReadStdout(buf, Command::Clock::now() + 20s);
  closer.join();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "closed");
}

TEST(Command, OutputHasATimeLimit) {
  auto hello = Command::Output({"printf", "hello"}, 10s);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(*hello, "hello");
  auto slow = Command::Output({"sleep", "30"}, 200ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().text().find("timeout"), std::string::npos) << slow.error().text();
  auto failed = Command::Output({"false"}, 10s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "exit status 1");
}

// KillAll takes each command's whole process group, so what a command started goes too.
TEST(Command, KillAllEndsTheGroups) {
  Command cmd({"sh", "-c", "sleep 60 & echo $!; wait"});
  cmd.PipeStdout();
  ASSERT_TRUE(cmd.Start().ok());
  std::string line;
  uint8_t c = 0;
  while (line.find('\n') == std::string::npos) {
    auto n = cmd.ReadStdout(std::span(&c, 1), Command::Clock::now() + 10s);
    ASSERT_TRUE(n.ok() && *n == 1);
    line += static_cast<char>(c);
  }
  const std::string grandchild = "/proc/" + std::to_string(std::stoi(line)) + "/stat";
  KillAll();
  ASSERT_TRUE(cmd.WaitUntil(Command::Clock::now() + 10s));
  EXPECT_EQ(cmd.Wait().error().text(), "signal: Killed");
  // Gone, or a zombie its new parent has not reaped yet.
  const auto deadline = Command::Clock::now() + 10s;
  auto ended = [&] {
    std::ifstream stat(grandchild);
    std::string pid, comm, state;
    return !(stat >> pid >> comm >> state) || state == "Z";
  };
  while (!ended() && Command::Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended());
}

// A stop signal sent to the process ends the wait on whichever thread takes it: the signal is
// named on standard error, the process lives on, and the signal then does what it did before.
TEST(RunUntilSignal, NamesTheSignalAndReturns) {
  const std::pair<int, std::string> kCases[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminated"}};
  for (const auto& [sig, name] : kCases) {
    SCOPED_TRACE(name);
    struct sigaction before {};
    sigaction(sig, nullptr, &before);
    testing::internal::CaptureStderr();
    std::thread waiter(RunUntilSignal);
    // Sent before the handler is in place, the signal would end the test.
    const auto deadline = Command::Clock::now() + 10s;
    for (;;) {
      struct sigaction now {};
      sigaction(sig, nullptr, &now);
      if (now.sa_handler != before.sa_handler) break;
      if (Command::Clock::now() > deadline) {
        ADD_FAILURE() << "the handler was never installed";
        std::abort();  // the waiter cannot be joined
      }
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(kill(getpid(), sig), 0);
    waiter.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "exit with signal: " + name + "\n");
    struct sigaction after {};
    sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

}  // namespace
}  // namespace vidaro::shell
