#include "relay/modules/exec/exec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "relay/core/registry.h"

namespace vidaro::exec {
namespace {

namespace fs = std::filesystem;

// A stand-in transcoder that repeats its arguments on standard error and fails, so the dial
// runs the whole way without reaching any camera.
class StubProgram {
 public:
  StubProgram() {
    dir_ = fs::temp_directory_path() / ("exec_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = dir_ / "ffmpeg";
    std::ofstream(path_) << "#!/bin/sh\necho \"$@\" >&2\nexit 1\n";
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

}  // namespace
}  // namespace vidaro::exec
