#ifndef TILTARA_TESTS_E2E_MP4_FEED_H_
#define TILTARA_TESTS_E2E_MP4_FEED_H_

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/core/connection.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/pkg/magic/producers.h"
#include "relay/pkg/shell/command.h"

namespace vidaro::testing {

// FFmpeg's live test pictures and tones (played at their own rate) on standard output.
inline std::vector<std::string> LiveSource(const std::string& lavfi, std::vector<std::string> out) {
  std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-v", "error", "-re",
                                "-f",     "lavfi",        "-i", lavfi};
  a.insert(a.end(), out.begin(), out.end());
  a.push_back("-");
  return a;
}

inline std::vector<std::string> H264Source(const std::string& size) {
  return LiveSource("testsrc2=size=" + size + ":rate=25",
                    {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0",
                     "-g", "25", "-f", "h264"});
}

inline std::vector<std::string> H265Source(const std::string& size) {
  return LiveSource("testsrc2=size=" + size + ":rate=25",
                    {"-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params",
                     "log-level=error:bframes=0:keyint=25", "-f", "hevc"});
}

inline std::vector<std::string> ToneSource(const std::string& rate, std::vector<std::string> out) {
  return LiveSource("sine=frequency=440:sample_rate=" + rate, std::move(out));
}

// A stream whose producers read FFmpeg processes through format detection, one producer per
// process, each read on a thread of its own; everything stops with the feed.
class Feed {
 public:
  Feed() = default;
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;
  ~Feed() { Close(); }

  // An error text, or "" when every process runs.
  std::string Open(const std::string& name, const std::vector<std::vector<std::string>>& sources) {
    stream_ = streams::New(name, {});
    if (!stream_) return "no stream " + name;
    for (const auto& argv : sources) {
      auto cmd = std::make_shared<shell::Command>(argv);
      cmd->PipeStdout();
      if (Status s = cmd->Start(); !s) return s.error().text();
      auto prod = magic::Open(std::make_shared<PipeReader>(cmd));
      if (!prod) {
        (void)cmd->Close();
        return prod.error().text();
      }
      stream_->AddProducer(*prod);
      parts_.push_back({cmd, *prod, std::thread([p = *prod] { (void)p->Start(); })});
    }
    return "";
  }

  void Close() {
    for (auto& p : parts_) (void)p.cmd->Close();
    for (auto& p : parts_) {
      p.reader.join();
      stream_->RemoveProducer(p.prod);
    }
    parts_.clear();
  }

 private:
  class PipeReader : public core::Reader, public core::Closer {
   public:
    explicit PipeReader(std::shared_ptr<shell::Command> cmd) : cmd_(std::move(cmd)) {}
    core::IoResult Read(core::MutableBytes dst) override {
      auto n = cmd_->ReadStdout(dst);
      if (!n) return {0, n.error()};
      if (*n == 0) return {0, core::Eof()};
      return {*n, {}};
    }
    Status Close() override { return cmd_->Close(); }

   private:
    std::shared_ptr<shell::Command> cmd_;
  };
  struct Part {
    std::shared_ptr<shell::Command> cmd;
    std::shared_ptr<core::Producer> prod;
    std::thread reader;
  };
  std::shared_ptr<streams::Stream> stream_;
  std::vector<Part> parts_;
};

}  // namespace vidaro::testing

#endif  // TILTARA_TESTS_E2E_MP4_FEED_H_
