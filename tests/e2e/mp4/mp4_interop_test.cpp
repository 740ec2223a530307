// The relay's MP4 routes read by real consumers: FFmpeg's test streams go in through format
// detection, ffprobe and ffmpeg judge what comes out (codecs, sizes, timestamps, every frame
// decoded, no warning), and ffprobe's own box trace shows the initialisation segment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "relay/modules/api/api.h"
#include "relay/pkg/shell/command.h"
#include "relay/relay.h"
#include "tests/e2e/mp4/feed.h"

namespace vidaro {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using shell::Command;

class Mp4Scratch {
 public:
  Mp4Scratch() {
    char tmpl[] = "/tmp/mp4-interop-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Mp4Scratch() { (void)Command::Output({"rm", "-rf", dir_}, 10s); }
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

Bytes Mp4ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void Mp4WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct Ran {
  bool ok = false;
  std::string out, err;
};

// A peer with both its outputs kept, bounded in time.
Ran Mp4RunPeer(std::vector<std::string> argv, std::chrono::seconds limit = 60s) {
  Ran r;
  Command cmd(std::move(argv));
  cmd.PipeStdout();
  std::mutex mu;
  cmd.SetStderr([&](std::span<const uint8_t> b) {
    std::lock_guard lock(mu);
    r.err.append(b.begin(), b.end());
  });
  if (Status s = cmd.Start(); !s) {
    r.err = s.error().text();
    return r;
  }
  const auto deadline = Command::Clock::now() + limit;
  uint8_t buf[16384];
  for (;;) {
    auto n = cmd.ReadStdout(buf, deadline);
    if (!n || *n == 0) break;
    r.out.append(reinterpret_cast<const char*>(buf), *n);
  }
  if (!cmd.WaitUntil(deadline)) (void)cmd.Close();
  r.ok = cmd.Wait().ok();
  std::lock_guard lock(mu);
  return r;
}

// Streams fed by FFmpeg processes (one producer per process), named by the test.
class Mp4Interop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api::SetListen("127.0.0.1:0");
    Start("test", {});
    std::string addr = api::ListenAddr();
    ASSERT_FALSE(addr.empty());
    base_ = "http://127.0.0.1:" + addr.substr(addr.rfind(':') + 1);
  }

  void Feed(const std::string& name, const std::vector<std::vector<std::string>>& sources) {
    ASSERT_EQ(feed_.Open(name, sources), "");
  }

  // curl: the status code; the body goes to `path`.
  static std::string Curl(const std::string& url, const std::string& path,
                          std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-s", "-m", "40", "-o", path, "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    Ran r = Mp4RunPeer(argv);
    return r.out;
  }

  testing::Feed feed_;
  static std::string base_;
};
std::string Mp4Interop::base_;

struct Want {
  std::string codec;
  int width = 0, height = 0;  // video
  int sample_rate = 0;        // audio
};

// Reads a downloaded MP4 with ffprobe and ffmpeg and checks it against `want`.
void Judge(const std::string& file, const std::vector<Want>& want) {
  Ran probe = Mp4RunPeer(
      {"ffprobe", "-v", "warning", "-of", "json", "-show_streams", "-show_packets", file});
  ASSERT_TRUE(probe.ok) << probe.err;
  EXPECT_EQ(probe.err, "") << "ffprobe warned";
  auto j = nlohmann::json::parse(probe.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  ASSERT_EQ(j["streams"].size(), want.size()) << probe.out.substr(0, 2000);
  std::map<int, std::string> kind;
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& s = j["streams"][i];
    SCOPED_TRACE(want[i].codec);
    EXPECT_EQ(s["codec_name"], want[i].codec);
    if (want[i].width) {
      EXPECT_EQ(s["width"], want[i].width);
      EXPECT_EQ(s["height"], want[i].height);
    } else {
      EXPECT_EQ(s["sample_rate"], std::to_string(want[i].sample_rate));
    }
    kind[s["index"].get<int>()] = s["codec_type"];
  }
  std::map<int, int64_t> last;
  std::map<int, int> count;
  for (const auto& p : j["packets"]) {
    const int index = p["stream_index"];
    const int64_t dts = p["dts"];
    if (count[index]++ > 0) {
      EXPECT_GT(dts, last[index]) << "stream " << index;
    }
    last[index] = dts;
  }
  int video_packets = 0;
  for (const auto& [index, n] : count) {
    EXPECT_GT(n, 10) << "stream " << index;
    if (kind[index] == "video") video_packets += n;
  }
  // Every frame decodes, without a warning.
  // Passthrough: no frame is dropped or doubled to fit an output rate.
  Ran decode = Mp4RunPeer({"ffmpeg", "-hide_banner", "-v", "warning", "-i", file, "-map", "0:v",
                           "-fps_mode", "passthrough", "-f", "framemd5", "-"});
  ASSERT_TRUE(decode.ok) << decode.err;
  EXPECT_EQ(decode.err, "");
  int frames = 0;
  std::istringstream lines(decode.out);
  for (std::string line; std::getline(lines, line);) frames += !line.starts_with("#");
  EXPECT_EQ(frames, video_packets);
}

TEST_F(Mp4Interop, H264AndAacDownload) {
  Feed("h264aac", {testing::H264Source("640x360"),
                   testing::ToneSource("48000", {"-ac", "2", "-c:a", "aac", "-f", "adts"})});
  Mp4Scratch dir;
  EXPECT_EQ(Curl(base_ + "/api/stream.mp4?src=h264aac&duration=5", dir / "a.mp4"), "200");
  Judge(dir / "a.mp4", {{"h264", 640, 360, 0}, {"aac", 0, 0, 48000}});
}

TEST_F(Mp4Interop, H265Download) {
  Feed("h265", {testing::H265Source("1280x720")});
  Mp4Scratch dir;
  EXPECT_EQ(Curl(base_ + "/api/stream.mp4?src=h265&duration=5", dir / "b.mp4"), "200");
  Judge(dir / "b.mp4", {{"hevc", 1280, 720, 0}});
}

TEST_F(Mp4Interop, H264AndPcmaAsFlac) {
  Feed("h264pcma", {testing::H264Source("320x240"),
                    testing::ToneSource("8000", {"-ac", "1", "-c:a", "pcm_alaw", "-f", "wav"})});
  Mp4Scratch dir;
  EXPECT_EQ(Curl(base_ + "/api/stream.mp4?src=h264pcma&mp4=flac&duration=5", dir / "c.mp4"),
            "200");
  Judge(dir / "c.mp4", {{"h264", 320, 240, 0}, {"flac", 0, 0, 8000}});
}

// "rotate" and "scale" reach the video track's display matrix and pixel aspect as FFmpeg
// reads them; the audio track is left alone.
TEST_F(Mp4Interop, RotateAndScale) {
  Feed("turned", {testing::ToneSource("48000", {"-ac", "2", "-c:a", "aac", "-f", "adts"}),
                  testing::H264Source("320x240")});
  Mp4Scratch dir;
  EXPECT_EQ(Curl(base_ + "/api/stream.mp4?src=turned&duration=3&rotate=90&scale=4:3",
                 dir / "t.mp4"),
            "200");
  Ran probe = Mp4RunPeer({"ffprobe", "-v", "error", "-of", "json", "-show_streams", dir / "t.mp4"});
  ASSERT_TRUE(probe.ok) << probe.err;
  auto j = nlohmann::json::parse(probe.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  int videos = 0;
  for (const auto& st : j["streams"]) {
    if (st["codec_type"] != "video") {
      EXPECT_FALSE(st.contains("side_data_list")) << st.dump();
      continue;
    }
    ++videos;
    EXPECT_EQ(st["sample_aspect_ratio"], "4:3") << st.dump();
    ASSERT_TRUE(st.contains("side_data_list")) << st.dump();
    int rotation = 0;
    for (const auto& sd : st["side_data_list"]) {
      if (sd.contains("rotation")) rotation = sd["rotation"].get<int>();
    }
    EXPECT_EQ(std::abs(rotation), 90) << st.dump();
  }
  EXPECT_EQ(videos, 1);
}

TEST_F(Mp4Interop, KeyFrameAndBoxes) {
  Feed("key", {testing::H264Source("320x240")});
  Mp4Scratch dir;
  EXPECT_EQ(Curl(base_ + "/api/frame.mp4?src=key&filename=a.mp4", dir / "k.mp4"), "200");
  Ran decode = Mp4RunPeer(
      {"ffmpeg", "-hide_banner", "-v", "warning", "-i", dir / "k.mp4", "-f", "framemd5", "-"});
  ASSERT_TRUE(decode.ok) << decode.err;
  EXPECT_EQ(decode.err, "");
  int frames = 0;
  std::istringstream lines(decode.out);
  for (std::string line; std::getline(lines, line);) frames += !line.starts_with("#");
  EXPECT_EQ(frames, 1);

  // A file name from the query stays one quoted value of one header line.
  EXPECT_EQ(Curl(base_ + "/api/frame.mp4?src=key&filename=a%22b%0D%0AX-Evil:%201.mp4",
                 dir / "k2.mp4", {"-D", dir / "head"}),
            "200");
  const Bytes head = Mp4ReadFile(dir / "head");
  const std::string text(head.begin(), head.end());
  EXPECT_NE(text.find("Content-Disposition: attachment; filename=\"abX-Evil: 1.mp4\"\r\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\nX-Evil"), std::string::npos) << text;

  // Chrome's first request, without a range, learns only the type.
  EXPECT_EQ(Curl(base_ + "/api/frame.mp4?src=key", dir / "empty",
                 {"-A", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36"}),
            "200");
  EXPECT_TRUE(Mp4ReadFile(dir / "empty").empty());
  EXPECT_EQ(Curl(base_ + "/api/frame.mp4?src=none", dir / "nf"), "404");
  EXPECT_EQ(Curl(base_ + "/api/stream.mp4?src=none", dir / "nf"), "404");

  // The boxes of the initialisation segment as ffprobe's demuxer walks them.
  Bytes mp4 = Mp4ReadFile(dir / "k.mp4");
  ASSERT_GT(mp4.size(), 36u);
  const size_t init = 28 + (size_t{mp4[28]} << 24 | size_t{mp4[29]} << 16 | size_t{mp4[30]} << 8 | mp4[31]);
  ASSERT_LT(init, mp4.size());
  Mp4WriteFile(dir / "init.mp4", Bytes(mp4.begin(), mp4.begin() + static_cast<ptrdiff_t>(init)));
  Ran trace = Mp4RunPeer({"ffprobe", "-v", "trace", dir / "init.mp4"});
  std::vector<std::string> boxes;
  const std::regex atom(R"(type:'(....)' parent:'(....)' sz: (\d+))");
  for (std::sregex_iterator it(trace.err.begin(), trace.err.end(), atom), end; it != end; ++it) {
    boxes.push_back((*it)[2].str() + "/" + (*it)[1].str() + " " + (*it)[3].str());
  }
  const std::vector<std::string> want = {
      "root/ftyp 28", "root/moov", "moov/mvhd 108", "moov/trak", "trak/tkhd 92", "trak/mdia",
      "mdia/mdhd 32", "mdia/hdlr 45", "mdia/minf", "minf/vmhd 20", "minf/dinf 36",
      "dinf/dref 28", "minf/stbl", "stbl/stsd", "stbl/stts 16", "stbl/stsc 16", "stbl/stsz 20",
      "stbl/stco 16", "moov/mvex", "mvex/trex 32"};
  size_t at = 0;
  for (const auto& w : want) {
    while (at < boxes.size() && !boxes[at].starts_with(w)) ++at;
    EXPECT_LT(at, boxes.size()) << "missing " << w << " in\n" << trace.err.substr(0, 4000);
  }
}

}  // namespace
}  // namespace vidaro
