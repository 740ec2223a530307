// "api/frame.jpeg" of streams whose video is H.264 or H.265 over RTP: pulled from GStreamer's
// RTSP test camera (tests/fixtures/rtsp_camera), made harder by camera_front.py (parameter sets
// kept out of the SDP, a first frame in the middle of a GOP, no key frame at all), and published
// by FFmpeg to the relay's RTSP server. Each picture is checked by decoding it (libjpeg-turbo)
// and by ffprobe.
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "relay/modules/api/api.h"
#include "relay/modules/rtsp/rtsp.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/pkg/shell/command.h"
#include "relay/relay.h"

namespace vidaro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using shell::Command;

// The GStreamer camera's size and FFmpeg's, unlike each other and the camera's default.
constexpr int kCamWidth = 352, kCamHeight = 288;
constexpr int kPubWidth = 400, kPubHeight = 300;

// A helper process that prints lines, the first of them its URL.
class Helper {
 public:
  explicit Helper(std::vector<std::string> argv) {
    cmd_ = std::make_unique<Command>(std::move(argv));
    cmd_->PipeStdout();
    if (!cmd_->Start().ok()) return;
    reader_ = std::thread([this] {
      const auto end = Command::Clock::now() + 600s;
      std::string line;
      uint8_t c;
      for (;;) {
        auto n = cmd_->ReadStdout({&c, 1}, end);
        if (!n.ok() || *n != 1) break;
        if (c != '\n') {
          line.push_back(static_cast<char>(c));
          continue;
        }
        std::lock_guard lock(mu_);
        lines_.push_back(std::exchange(line, {}));
        cv_.notify_all();
      }
    });
    if (WaitLine("rtsp://", 20s)) {
      std::lock_guard lock(mu_);
      url_ = lines_.front();
    }
  }
  ~Helper() {
    if (!cmd_) return;
    (void)cmd_->Close();
    (void)cmd_->Wait();
    if (reader_.joinable()) reader_.join();
  }
  const std::string& url() const { return url_; }
  // Whether a line beginning with `prefix` was printed within the time.
  bool WaitLine(const std::string& prefix, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) return true;
      }
      return false;
    });
  }
  std::string Lines() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  std::unique_ptr<Command> cmd_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string url_;
};

// The GStreamer camera and, in front of it, the proxy that shapes what it sends.
struct KeyframeCamera {
  Helper cam;
  Helper front;
  KeyframeCamera(const std::string& codec, std::vector<std::string> front_args)
      : cam({"/usr/bin/python3", RTSP_CAMERA, "--codec", codec, "--width",
             std::to_string(kCamWidth), "--height", std::to_string(kCamHeight), "--ignore-stdin"}),
        front(FrontArgv(cam.url(), std::move(front_args))) {}
  static std::vector<std::string> FrontArgv(const std::string& backend,
                                            std::vector<std::string> extra) {
    std::vector<std::string> argv = {"/usr/bin/python3", CAMERA_FRONT, "--backend",
                                     backend.empty() ? "rtsp://127.0.0.1:1/none" : backend,
                                     "--ignore-stdin"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  const std::string& url() const { return front.url(); }
  // Empty when both run, else which did not.
  std::string NotStarted() {
    if (cam.url().empty()) return "the camera printed no address: " + cam.Lines();
    if (front.url().empty()) return "the front printed no address: " + front.Lines();
    return "";
  }
};

struct Answer {
  std::string status;  // "<code> <content type>"
  std::string body;
  Clock::duration took{};
};

struct KeyframeSize {
  int width = 0, height = 0;
};

// Decodes the whole picture; {0, 0} when it does not decode.
KeyframeSize KeyframeDecode(const std::string& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  KeyframeSize out;
  if (tjDecompressHeader3(tj, data, jpeg.size(), &w, &h, &sub, &cs) == 0) {
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    if (tjDecompress2(tj, data, jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) == 0) out = {w, h};
  }
  tjDestroy(tj);
  return out;
}

// What ffprobe says of the picture: "<codec> <width>x<height>", or why it could not say.
std::string Probe(const std::string& jpeg) {
  char path[] = "/tmp/keyframe-probe-XXXXXX";
  int fd = mkstemp(path);
  (void)!write(fd, jpeg.data(), jpeg.size());
  close(fd);
  auto out = Command::Output({"ffprobe", "-v", "error", "-of", "json", "-show_streams", path}, 30s);
  unlink(path);
  if (!out) return "ffprobe: " + out.error().text();
  auto j = nlohmann::json::parse(*out, nullptr, false);
  if (j.is_discarded() || j["streams"].size() != 1) return "ffprobe: " + *out;
  const auto& s = j["streams"][0];
  return s.value("codec_name", "") + " " + std::to_string(s.value("width", 0)) + "x" +
         std::to_string(s.value("height", 0));
}

class KeyframeRtsp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api::SetListen("127.0.0.1:0");
    rtsp::RTSPSettings s;
    s.Listen = "127.0.0.1:0";
    rtsp::SetSettings(s);
    Start("test", {});
    const std::string addr = api::ListenAddr();
    ASSERT_FALSE(addr.empty());
    api_port_ = addr.substr(addr.rfind(':') + 1);
    ASSERT_FALSE(rtsp::ServerPort().empty());
    rtsp_port_ = rtsp::ServerPort();
  }

  static std::string Base() { return "http://127.0.0.1:" + api_port_; }

  // curl: "<status> <content type>", the body and the time the answer took.
  static Answer Curl(std::vector<std::string> args) {
    char path[] = "/tmp/keyframe-body-XXXXXX";
    close(mkstemp(path));
    std::vector<std::string> argv = {"curl", "-s", "-m", "40", "-o", path, "-w",
                                     "%{http_code} %{content_type}"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto start = Clock::now();
    auto out = Command::Output(argv, 50s);
    Answer a;
    a.took = Clock::now() - start;
    a.status = out ? *out : "curl failed: " + out.error().text();
    std::ifstream f(path, std::ios::binary);
    a.body = std::string(std::istreambuf_iterator<char>(f), {});
    unlink(path);
    return a;
  }

  // A stream named `name` of the source, put through the HTTP API as a client would.
  static void PutStream(const std::string& name, const std::string& src) {
    Answer a = Curl({"-X", "PUT", "-G", "--data-urlencode", "name=" + name, "--data-urlencode",
                     "src=" + src, Base() + "/api/streams"});
    ASSERT_TRUE(a.status.starts_with("200")) << a.status << " " << a.body;
  }

  static Answer FrameJpeg(const std::string& src) {
    return Curl({Base() + "/api/frame.jpeg?src=" + src});
  }

  // One picture of the stream, of that size, which a decoder and ffprobe both read.
  static void ExpectPicture(const std::string& src, int width, int height) {
    Answer a = FrameJpeg(src);
    ASSERT_EQ(a.status, "200 image/jpeg") << a.body;
    ASSERT_GE(a.body.size(), 4u);
    EXPECT_EQ(a.body.compare(0, 2, "\xFF\xD8"), 0) << "not a JPEG start";
    KeyframeSize s = KeyframeDecode(a.body);
    EXPECT_EQ(s.width, width) << "decoded width";
    EXPECT_EQ(s.height, height) << "decoded height";
    EXPECT_EQ(Probe(a.body), "mjpeg " + std::to_string(width) + "x" + std::to_string(height));
  }

  // A camera whose stream never carries a key frame: the route gives up within its 15 s.
  static void ExpectNoKeyFrameError(const std::string& codec) {
    KeyframeCamera cam(codec, {"--no-keyframes"});
    ASSERT_EQ(cam.NotStarted(), "");
    PutStream("nokey_" + codec, cam.url());
    Answer a = FrameJpeg("nokey_" + codec);
    const auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(a.took).count() / 1e3;
    EXPECT_TRUE(a.status.starts_with("500")) << a.status;
    EXPECT_NE(a.body.find("frame.jpeg: no picture in time"), std::string::npos) << a.body;
    std::printf("frame.jpeg of %s without key frames answered in %.1f s\n", codec.c_str(), secs);
    // 15 s after the camera was dialled; a loaded machine may take a while to dial it.
    EXPECT_GE(secs, 14.0) << "answered before the route's time limit";
    EXPECT_LT(secs, 35.0) << "the route's time limit is 15 s";
    // The camera was streaming all along, just never a key frame.
    EXPECT_TRUE(cam.front.WaitLine("first frame key=0", 1s)) << cam.front.Lines();
  }

  static inline std::string api_port_, rtsp_port_;
};

TEST_F(KeyframeRtsp, H264WithSpropInTheSdp) {
  KeyframeCamera cam("h264", {});
  ASSERT_EQ(cam.NotStarted(), "");
  PutStream("h264_sprop", cam.url());
  ExpectPicture("h264_sprop", kCamWidth, kCamHeight);
  EXPECT_TRUE(cam.front.WaitLine("describe sprop=1", 1s)) << cam.front.Lines();
  // Again, on a fresh connection to the camera.
  ExpectPicture("h264_sprop", kCamWidth, kCamHeight);
}

TEST_F(KeyframeRtsp, H264WithoutSpropInTheSdp) {
  KeyframeCamera cam("h264", {"--no-sprop"});
  ASSERT_EQ(cam.NotStarted(), "");
  PutStream("h264_nosprop", cam.url());
  ExpectPicture("h264_nosprop", kCamWidth, kCamHeight);
  EXPECT_TRUE(cam.front.WaitLine("describe sprop=0", 1s)) << cam.front.Lines();
  EXPECT_FALSE(cam.front.WaitLine("describe sprop=1", 0s)) << cam.front.Lines();
}

TEST_F(KeyframeRtsp, H264FirstFramesArePFrames) {
  for (bool sprop : {true, false}) {
    SCOPED_TRACE(sprop ? "with sprop" : "without sprop");
    std::vector<std::string> opts = {"--skip-frames", "5"};
    if (!sprop) opts.push_back("--no-sprop");
    KeyframeCamera cam("h264", opts);
    ASSERT_EQ(cam.NotStarted(), "");
    const std::string name = sprop ? "h264_midgop" : "h264_midgop_nosprop";
    PutStream(name, cam.url());
    ExpectPicture(name, kCamWidth, kCamHeight);
    EXPECT_TRUE(cam.front.WaitLine("first frame key=0", 1s)) << cam.front.Lines();
    EXPECT_FALSE(cam.front.WaitLine("first frame key=1", 0s)) << cam.front.Lines();
  }
}

TEST_F(KeyframeRtsp, H265WithSpropInTheSdp) {
  KeyframeCamera cam("h265", {});
  ASSERT_EQ(cam.NotStarted(), "");
  PutStream("h265_sprop", cam.url());
  ExpectPicture("h265_sprop", kCamWidth, kCamHeight);
  EXPECT_TRUE(cam.front.WaitLine("describe sprop=1", 1s)) << cam.front.Lines();
}

TEST_F(KeyframeRtsp, H265WithoutSpropInTheSdp) {
  KeyframeCamera cam("h265", {"--no-sprop"});
  ASSERT_EQ(cam.NotStarted(), "");
  PutStream("h265_nosprop", cam.url());
  ExpectPicture("h265_nosprop", kCamWidth, kCamHeight);
  EXPECT_TRUE(cam.front.WaitLine("describe sprop=0", 1s)) << cam.front.Lines();
  EXPECT_FALSE(cam.front.WaitLine("describe sprop=1", 0s)) << cam.front.Lines();
}

TEST_F(KeyframeRtsp, H265FirstFramesArePFrames) {
  KeyframeCamera cam("h265", {"--skip-frames", "5", "--no-sprop"});
  ASSERT_EQ(cam.NotStarted(), "");
  PutStream("h265_midgop", cam.url());
  ExpectPicture("h265_midgop", kCamWidth, kCamHeight);
  EXPECT_TRUE(cam.front.WaitLine("first frame key=0", 1s)) << cam.front.Lines();
  EXPECT_FALSE(cam.front.WaitLine("first frame key=1", 0s)) << cam.front.Lines();
}

// A camera whose only frame is a key frame small enough for one marked STAP-A (GStreamer
// aggregates SPS, PPS and the IDR slice): its picture comes at once, not merged into a next
// frame that never follows.
TEST_F(KeyframeRtsp, H264KeyFrameInOneSmallStapA) {
  Helper cam({"/usr/bin/python3", TINY_CAMERA});
  ASSERT_FALSE(cam.url().empty()) << cam.Lines();
  PutStream("h264_tiny", cam.url());
  ExpectPicture("h264_tiny", 16, 16);
}

TEST_F(KeyframeRtsp, H264NeverAKeyFrame) { ExpectNoKeyFrameError("h264"); }

TEST_F(KeyframeRtsp, H265NeverAKeyFrame) { ExpectNoKeyFrameError("h265"); }

// FFmpeg publishes to the relay's RTSP server (ANNOUNCE/RECORD); the picture is asked for while
// the stream runs, so the consumer meets it wherever its GOP of two seconds is.
TEST_F(KeyframeRtsp, FfmpegPublishes) {
  struct Case {
    const char* name;
    const char* encoder;
  };
  for (const Case& c : {Case{"pub_h264", "libx264"}, Case{"pub_h265", "libx265"}}) {
    SCOPED_TRACE(c.name);
    auto stream = streams::New(c.name, {});
    ASSERT_TRUE(stream);
    Command pub({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                 "testsrc2=size=" + std::to_string(kPubWidth) + "x" + std::to_string(kPubHeight) +
                     ":rate=25",
                 "-c:v", c.encoder, "-preset", "ultrafast", "-tune", "zerolatency", "-g", "50",
                 "-pix_fmt", "yuv420p", "-rtsp_transport", "tcp", "-f", "rtsp",
                 "rtsp://127.0.0.1:" + rtsp_port_ + "/" + c.name});
    std::mutex mu;
    std::string err;
    pub.SetStderr([&](std::span<const uint8_t> b) {
      std::lock_guard lock(mu);
      err.append(b.begin(), b.end());
    });
    ASSERT_TRUE(pub.Start().ok());
    const auto deadline = Clock::now() + 20s;
    while (stream->producers().empty() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(stream->producers().empty()) << "the publisher never arrived: " << err;
    std::this_thread::sleep_for(700ms);  // past the first key frame
    ExpectPicture(c.name, kPubWidth, kPubHeight);
    ExpectPicture(c.name, kPubWidth, kPubHeight);
    (void)pub.Close();
    (void)pub.Wait();
  }
}

}  // namespace
}  // namespace vidaro
