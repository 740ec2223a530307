// JPEG re-encoding through the transcoder.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "relay/modules/ffmpeg/ffmpeg.h"
#include "relay/modules/hardware/hardware.h"
#include "relay/pkg/shell/command.h"

namespace vidaro::hardware {
namespace {

using namespace std::chrono_literals;

// A re-encode that has not finished by then is killed and answered with an error.
constexpr auto kEncodeLimit = 10s;

const ffmpeg::Templates& Table() {
  static const ffmpeg::Templates table = [] {
    ffmpeg::Templates t = ffmpeg::DefaultTemplates();
    t["bin"] = ffmpeg::GetFfmpegPath();
    return t;
  }();
  return table;
}

// The picture in a private file that is removed with this object.
class TempFile {
 public:
  Status Write(const std::vector<uint8_t>& bytes) {
    char path[] = "/tmp/vidaro-frame-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return Error("transcode: temporary file: " + std::string(std::strerror(errno)));
    path_ = path;
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != bytes.size()) return Error("transcode: temporary file: short write");
    return {};
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Result<std::vector<uint8_t>> Transcode(const std::vector<uint8_t>& picture,
                                       const std::string& command_line) {
  // The picture is the process's whole input; a file gives it with its end, which the
  // process needs before it writes the JPEG.
  TempFile input;
  if (Status st = input.Write(picture); !st) return st.error();
  std::vector<std::string> argv = TranscodeArgs(command_line, input.path());
  if (argv.empty()) return Error("transcode: empty command line");
  auto out = shell::Command::Output(std::move(argv), kEncodeLimit);
  if (!out) return out.error();
  if (out->empty()) return Error("transcode: no picture");
  return std::vector<uint8_t>(out->begin(), out->end());
}

}  // namespace

Result<std::vector<uint8_t>> JPEGWithQuery(const std::vector<uint8_t>& picture,
                                           const core::Query& query) {
  return Transcode(picture, ParseQuery(query, Table()).String());
}

}  // namespace vidaro::hardware
