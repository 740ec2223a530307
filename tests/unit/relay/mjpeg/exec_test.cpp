// The exec source: dialing, the back-channel option, and what stopping does to the process.
#include "relay/modules/exec/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/log.h"
#include "relay/core/node.h"
#include "relay/core/registry.h"
#include "relay/modules/app/event_log.h"
#include "relay/pkg/pcm/stream.h"
#include "support/log_capture.h"

namespace vidaro::exec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in transcoder that repeats its arguments on standard error and fails, so the dial
// runs the whole way without reaching any camera.
class StubProgram {
 public:
  explicit StubProgram(const std::string& body = "echo \"$@\" >&2\nexit 1\n") {
    dir_ = fs::temp_directory_path() / ("exec_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = dir_ / "ffmpeg";
    std::ofstream(path_) << "#!/bin/sh\n" << body;
    fs::permissions(path_, fs::perms::owner_all);
  }
  ~StubProgram() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path dir_, path_;
};

TEST(Exec, ArgumentThatIsNotUtf8FailsTheDialWithoutThrowing) {
  StubProgram ffmpeg;
  core::Registry registry;
  Init(registry);
  const core::SourceHandler* dial = registry.FindScheme("exec");
  ASSERT_NE(dial, nullptr);

  Result<std::shared_ptr<core::Producer>> got = Error("not dialed");
  EXPECT_NO_THROW(got = (*dial)("exec:" + ffmpeg.path() + " -i rtsp://cam/caf\xE9 -f mjpeg -"));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("exit status 1"), std::string::npos) << got.error().text();
  // The argument reached the program byte for byte.
  EXPECT_NE(got.error().text().find("rtsp://cam/caf\xE9"), std::string::npos);
}

// A process that fails says why in the error, with the first bytes of its standard error. At
// the default level the failure is the stream's to log: the source writes neither an event nor
// a line of the text log.
TEST(Exec, FailedProcessGivesItsFirstErrorBytesAndLogsNothingAtInfo) {
  auto log = std::make_shared<tiltara::testing::LogCapture>();
  tiltara::app::SetLogWriter(log);
  app::MemoryLog().Reset();
  // 600 bytes, then the error naming the camera, with a password too far out to be kept.
  StubProgram ffmpeg(
      "head -c 599 /dev/zero | tr '\\0' a >&2\necho >&2\n"
      "echo 'rtsp://admin:Qz7xKv9@cam/1: refused' >&2\nexit 1\n");
  core::Registry registry;
  Init(registry);
  auto got = (*registry.FindScheme("exec"))("exec:" + ffmpeg.path() + " -i x -f mjpeg -");
  tiltara::app::SetLogWriter(nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "exec/pipe: exit status 1\n" + std::string(512, 'a') + "...");
  const std::string ring = app::MemoryLog().Contents();
  EXPECT_EQ(ring.find("[exec]"), std::string::npos) << ring;
  EXPECT_FALSE(log->Has("EXEC")) << log->Text();
}

// A process names its input with a line end or another control character between the password
// and the "@": its error text, which error answers and events carry, shows no part of the
// password.
TEST(Exec, PasswordBesideAControlCharacterIsMasked) {
  for (const char* between : {"\\r", "\\n", "\\t", "\\033"}) {
    SCOPED_TRACE(between);
    StubProgram ffmpeg(std::string("printf 'rtsp://admin:Qz7xKv9") + between +
                       "@10.0.0.5/ch1: refused\\n' >&2\nexit 1\n");
    core::Registry registry;
    Init(registry);
    auto got = (*registry.FindScheme("exec"))("exec:" + ffmpeg.path() + " -i x -f mjpeg -");
    ASSERT_FALSE(got.ok());
    const std::string text = got.error().text();
    EXPECT_NE(text.find("rtsp://admin:***@10.0.0.5/ch1: refused"), std::string::npos) << text;
    EXPECT_EQ(text.find("Qz7"), std::string::npos) << text;
  }
}

// "backchannel=1" hands over a process that takes audio on its standard input: unstarted, so
// that the stream hub can add the tracks first. Any other value leaves the source a pipe.
TEST(Exec, BackchannelOptionHandsOverAnUnstartedProcess) {
  StubProgram program;
  core::Registry registry;
  Init(registry);
  const core::SourceHandler* dial = registry.FindScheme("exec");
  ASSERT_NE(dial, nullptr);
  struct Case {
    const char* options;
    const char* error;  // the dial's error text, or a part of it for the pipe
    const char* codec;  // the back-channel's codec
  };
  const Case cases[] = {
      {"#backchannel=1", nullptr, "PCML/16000"},
      {"#backchannel=1#audio=pcma/8000", nullptr, "PCMA/8000"},
      {"#killsignal=15#backchannel=1#audio=pcmu#audio=mp3", nullptr, "PCMU/0"},
      {"#backchannel=1#audio=mp3", "pcm: unsupported audio format: mp3", nullptr},
      {"#audio=g726/8000#backchannel=1#audio=pcma", "pcm: unsupported audio format: g726/8000",
       nullptr},
      {"#backchannel=true#audio=pcma", "exit status 1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto got = (*dial)("exec:" + program.path() + c.options);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      if (std::string_view(c.error).starts_with("pcm: ")) {
        EXPECT_EQ(got.error().text(), c.error);
      } else {
        EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
      }
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    auto* back = dynamic_cast<pcm::Backchannel*>(got->get());
    ASSERT_NE(back, nullptr);
    const auto media = back->GetMedias().at(0);
    EXPECT_EQ(media->Direction, core::kDirectionSendonly);
    const auto& codec = *media->Codecs.at(0);
    EXPECT_EQ(codec.Name + "/" + std::to_string(codec.ClockRate), c.codec);
    // The input pipe can still be had: the process has not started.
    auto track = core::NewReceiver(media, media->Codecs[0]);
    EXPECT_TRUE(back->AddTrack(media, media->Codecs[0], track).ok());
    (void)back->Stop();
  }
}

// A folder of its own for the records of one test.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("exec_kill_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The first line of the signal recorder's file that begins with `prefix`, waited for.
std::optional<std::string> WaitLine(const std::string& record, const std::string& prefix,
                                    std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) return line;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// A number of a record line: 1 is the pid of "ready" or the number of "signal".
int64_t Field(const std::string& line, int index) {
  std::istringstream in(line);
  std::string word;
  for (int i = 0; i <= index; ++i) in >> word;
  return std::stoll(word);
}

bool Gone(pid_t pid) {  // reaped, or dead and not reaped yet
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, comm, state;
  return !(stat >> id >> comm >> state) || state == "Z";
}

bool WaitGone(pid_t pid, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The stream hub stops a producer and lets go of it at once: the process must still get what
// the source's options ask for. With a gentle signal it may finish its output (it is read and
// dropped, so it neither blocks nor dies of a closed pipe) and lives until its grace period is
// over, or, without one, until it ends by itself.
TEST(Exec, StoppedProcessGetsItsKillOptions) {
  core::Registry registry;
  Init(registry);
  const core::SourceHandler* dial = registry.FindScheme("exec");
  ASSERT_NE(dial, nullptr);
  TempDir dir;
  struct Case {
    const char* options;
    int signal;  // what reaches the process first; 0: nothing, it is killed at once
    int grace;   // seconds it lives after the signal, then it is killed; 0: it is never killed
  };
  // The process without a grace period stays to the end, after the other one's grace is over.
  const Case kCases[] = {
      {"", 0, 0},
      {"#killtimeout=3", 0, 0},
      {"#killsignal=15", SIGTERM, 0},
      {"#killsignal=15#killtimeout=2", SIGTERM, 2},
  };
  std::vector<pid_t> left;  // never killed: still running at the end
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.options);
    const std::string record = dir.File(std::to_string(i));
    auto got = (*dial)("exec:" SIGNAL_RECORDER " " + record + c.options);
    ASSERT_TRUE(got.ok()) << got.error().text();
    auto ready = WaitLine(record, "ready ");
    ASSERT_TRUE(ready);
    const pid_t pid = static_cast<pid_t>(Field(*ready, 1));
    const int64_t stopped = NowMillis();
    (void)(*got)->Stop();
    got = Error("let go of");  // the producer, its reader and the command with them

    if (c.signal == 0) {
      EXPECT_TRUE(WaitGone(pid));
      EXPECT_FALSE(WaitLine(record, "signal ", 0s));
      continue;
    }
    auto signalled = WaitLine(record, "signal " + std::to_string(c.signal) + " ");
    ASSERT_TRUE(signalled) << "the process never got signal " << c.signal;
    EXPECT_TRUE(WaitLine(record, "flushed ")) << "its last output was not taken";
    // Alive after its command is gone: it answers another signal.
    ASSERT_EQ(kill(pid, SIGUSR1), 0);
    EXPECT_TRUE(WaitLine(record, "signal " + std::to_string(SIGUSR1) + " "));
    if (c.grace == 0) {
      left.push_back(pid);
      continue;
    }
    ASSERT_TRUE(WaitGone(pid, 30s)) << "never killed after its grace period";
    EXPECT_GE(NowMillis() - stopped, c.grace * 1000) << "killed before its grace period was over";
  }
  for (pid_t pid : left) {
    EXPECT_FALSE(Gone(pid)) << "a process without a grace period was killed";
    kill(pid, SIGKILL);
    EXPECT_TRUE(WaitGone(pid));
  }
}

// Options that name no signal or no time are refused before any process starts: counted as 0
// they would leave a process that stopping never ends.
TEST(Exec, KillOptionsThatAreNotNumbersAreRefused) {
  core::Registry registry;
  Init(registry);
  const core::SourceHandler* dial = registry.FindScheme("exec");
  ASSERT_NE(dial, nullptr);
  TempDir dir;
  const std::pair<const char*, const char*> kCases[] = {
      {"#killsignal=TERM", "exec: killsignal: not a signal number: TERM"},
      {"#killsignal=0", "exec: killsignal: not a signal number: 0"},
      {"#killsignal=99", "exec: killsignal: not a signal number: 99"},
      {"#killsignal=15#killtimeout=5s", "exec: killtimeout: not a number of seconds: 5s"},
      {"#killtimeout=-1", "exec: killtimeout: not a number of seconds: -1"},
  };
  for (const auto& [options, error] : kCases) {
    SCOPED_TRACE(options);
    const std::string record = dir.File("record");
    auto got = (*dial)("exec:" SIGNAL_RECORDER " " + record + options);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), error);
    EXPECT_FALSE(fs::exists(record)) << "the process was started";
  }
}

}  // namespace
}  // namespace vidaro::exec
