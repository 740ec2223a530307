#include "relay/modules/exec/exec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "relay/core/node.h"
#include "relay/core/registry.h"
#include "relay/pkg/pcm/stream.h"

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

}  // namespace
}  // namespace vidaro::exec
