// Streams made by ffmpeg (libx264, libx265) through GStreamer's RTP payloaders into our
// depacketisers and through our packetisers into GStreamer's depayloaders; ffmpeg decodes
// both ends and the decoded pictures' checksums must match.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/core/packet.h"
#include "relay/pkg/h264/annexb/annexb.h"
#include "relay/pkg/h264/h264.h"
#include "relay/pkg/h264/rtp.h"
#include "relay/pkg/h264/sps.h"
#include "relay/pkg/h265/h265.h"
#include "relay/pkg/h265/rtp.h"
#include "relay/pkg/h265/sps.h"

extern char** environ;

namespace vidaro {
namespace {

namespace fs = std::filesystem;
using V = std::vector<uint8_t>;

// Runs a program (no shell) with standard output into `out` (or /dev/null); the exit status,
// or -1 when it had to be killed at the deadline.
int VideoRunPeer(const std::vector<std::string>& argv, const std::string& out = "/dev/null",
                 std::chrono::seconds deadline = std::chrono::seconds(120)) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return -2;
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

V VideoReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return V(std::istreambuf_iterator<char>(f), {});
}
void VideoWriteFile(const fs::path& p, const V& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/codecs-interop-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct Codec {
  bool h265;
  const char* encoder() const { return h265 ? "libx265" : "libx264"; }
  const char* format() const { return h265 ? "hevc" : "h264"; }
  const char* name() const { return h265 ? "H265" : "H264"; }
  std::string Lower() const { return h265 ? "h265" : "h264"; }
};

// An Annex B stream of `frames` pictures from ffmpeg's test source.
void Encode(const Codec& c, const fs::path& out, const std::string& size, const std::string& pix,
            int frames, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + size + ":rate=30", "-frames:v",
                                   std::to_string(frames), "-pix_fmt", pix, "-c:v", c.encoder()};
  if (c.h265) argv.insert(argv.end(), {"-x265-params", "log-level=error"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-f", c.format(), out.string()});
  ASSERT_EQ(VideoRunPeer(argv), 0) << "ffmpeg could not make " << out;
}

// The checksums of the decoded pictures, one line per picture.
std::vector<std::string> FrameMD5(const Codec& c, const fs::path& in, const fs::path& scratch) {
  const int rc = VideoRunPeer({"ffmpeg", "-v", "error", "-y", "-f", c.format(), "-i", in.string(),
                               "-f", "framemd5", scratch.string()});
  EXPECT_EQ(rc, 0) << "ffmpeg could not decode " << in;
  std::vector<std::string> out;
  std::ifstream f(scratch);
  for (std::string line; std::getline(f, line);) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(',') + 1));  // the checksum, not the timestamps
  }
  return out;
}

bool IsVCL(const Codec& c, uint8_t h) {
  return c.h265 ? ((h >> 1) & 0x3F) < 32 : ((h & 0x1F) >= 1 && (h & 0x1F) <= 5);
}
// The first slice of a picture: first_slice_segment_in_pic_flag / first_mb_in_slice == 0.
bool FirstSlice(const Codec& c, std::span<const uint8_t> u) {
  const size_t at = c.h265 ? 2 : 1;
  return u.size() > at && (u[at] & 0x80);
}

// Access units of an AVCC stream.
std::vector<V> AccessUnits(const Codec& c, const V& avcc) {
  std::vector<V> aus(1);
  bool seen_vcl = false;
  annexb::WalkAVCC(avcc, [&](std::span<const uint8_t> u) {
    if (u.empty()) return true;
    const bool vcl = IsVCL(c, u[0]);
    if (seen_vcl && (!vcl || FirstSlice(c, u))) {
      aus.emplace_back();
      seen_vcl = false;
    }
    seen_vcl = seen_vcl || vcl;
    annexb::AppendLength(aus.back(), u.size());
    aus.back().insert(aus.back().end(), u.begin(), u.end());
    return true;
  });
  return aus;
}

// RFC 4571 framing (2-byte length per packet), as rtpstreampay writes it.
std::vector<V> Unframe(const V& b) {
  std::vector<V> out;
  for (size_t i = 0; b.size() - i >= 2;) {
    const size_t n = (size_t{b[i]} << 8) | b[i + 1];
    if (b.size() - i - 2 < n) break;
    out.emplace_back(b.begin() + static_cast<ptrdiff_t>(i + 2),
                     b.begin() + static_cast<ptrdiff_t>(i + 2 + n));
    i += 2 + n;
  }
  return out;
}

struct SizeCase {
  const char* name;
  Codec codec;
  const char* size;
  const char* pix;
  std::vector<std::string> extra;
};

// The picture size as ffprobe reads it: "width,height".
std::string ProbeSize(const fs::path& file, const fs::path& scratch) {
  EXPECT_EQ(VideoRunPeer({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height", "-of", "csv=p=0", file.string()},
                         scratch.string()),
            0);
  std::string line;
  std::ifstream f(scratch);
  std::getline(f, line);
  return line;
}

TEST(SpsSizes, ReadRightForFfmpegStreams) {
  const SizeCase cases[] = {
      {"x264_1080p", {false}, "1920x1080", "yuv420p", {}},
      {"x264_odd_crop", {false}, "642x362", "yuv420p", {}},
      {"x264_high422", {false}, "640x362", "yuv422p", {}},
      {"x264_high444", {false}, "322x246", "yuv444p", {}},
      {"x264_high10", {false}, "350x198", "yuv420p10le", {}},
      {"x264_interlaced", {false}, "704x484", "yuv420p", {"-flags", "+ildct"}},
      {"x264_baseline", {false}, "176x144", "yuv420p", {"-profile:v", "baseline"}},
      {"x265_main_odd", {true}, "642x362", "yuv420p", {}},
      {"x265_main10", {true}, "1280x720", "yuv420p10le", {}},
      {"x265_422", {true}, "640x362", "yuv422p", {}},
      {"x265_444", {true}, "322x246", "yuv444p", {}},
      {"x265_1080p", {true}, "1920x1080", "yuv420p", {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string(c.name) + "." + c.codec.format());
    Encode(c.codec, file, c.size, c.pix, 1, c.extra);
    const std::string want = ProbeSize(file, dir / "probe.csv");
    std::string size = c.size;
    size[size.find('x')] = ',';
    EXPECT_EQ(want, size) << "the encoder changed the size";
    const V avcc = annexb::EncodeToAVCC(VideoReadFile(file));
    bool found = false;
    annexb::WalkAVCC(avcc, [&](std::span<const uint8_t> u) -> bool {
      if (c.codec.h265 && u.size() > 2 && ((u[0] >> 1) & 0x3F) == h265::kNALUTypeSPS) {
        auto sps = h265::DecodeSPS(u);
        EXPECT_TRUE(sps);
        if (!sps) return false;
        EXPECT_EQ(std::to_string(sps->Width()) + "," + std::to_string(sps->Height()), want);
        found = true;
      } else if (!c.codec.h265 && !u.empty() && (u[0] & 0x1F) == h264::kNALUTypeSPS) {
        auto sps = h264::DecodeSPS(u);
        EXPECT_TRUE(sps);
        if (!sps) return false;
        EXPECT_EQ(std::to_string(sps->Width()) + "," + std::to_string(sps->Height()), want);
        found = true;
      }
      return !found;
    });
    EXPECT_TRUE(found);
  }
}

struct InteropCase {
  const char* name;
  Codec codec;
  uint16_t packet_size;             // of our packetiser; 0: the parameter sets fill one exactly
  std::vector<std::string> extra;  // encoder options
};

// The packet size at which the H.265 parameter sets of the first access unit, each with its
// 2-byte size, fill the payload exactly: an aggregation packet of them would need 2 more.
uint16_t FilledBySets(const V& au) {
  size_t sum = 0;
  annexb::WalkAVCC(au, [&](std::span<const uint8_t> u) {
    const uint8_t t = u.empty() ? 0 : (u[0] >> 1) & 0x3F;
    if (t >= 32 && t <= 34) sum += u.size() + 2;
    return true;
  });
  return static_cast<uint16_t>(sum + 12);
}

class Interop : public ::testing::TestWithParam<InteropCase> {};

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// GStreamer cuts ffmpeg's stream into RTP; our depacketiser puts the frames back together.
TEST_P(Interop, GstToOurs) {
  const Codec c = GetParam().codec;
  TempDir dir;
  Encode(c, dir / "in.bin", "640x362", "yuv420p", 45, With({"-g", "15"}, GetParam().extra));
  const std::string lower = c.Lower();
  ASSERT_EQ(VideoRunPeer(
                {"gst-launch-1.0", "-q", "filesrc", "location=" + (dir / "in.bin").string(), "!",
                 lower + "parse", "!", "rtp" + lower + "pay", "mtu=1000", "config-interval=-1", "!",
                 "rtpstreampay", "!", "filesink", "location=" + (dir / "rtp.bin").string()}),
            0);
  const auto packets = Unframe(VideoReadFile(dir / "rtp.bin"));
  ASSERT_GT(packets.size(), 45u);

  V annexb_out;
  size_t frames = 0;
  auto sink = [&](const core::PacketPtr& p) {
    ++frames;
    EXPECT_EQ(p->Version, 0);
    const V b = annexb::DecodeAVCCCopy(p->Payload);
    annexb_out.insert(annexb_out.end(), b.begin(), b.end());
  };
  core::HandlerFunc depay = c.h265 ? h265::RTPDepay(sink) : h264::RTPDepay(core::Codec{}, sink);
  for (const V& raw : packets) {
    auto p = core::UnmarshalRTP(raw);
    ASSERT_TRUE(p.ok()) << p.error().text();
    depay(std::make_shared<core::Packet>(std::move(*p)));
  }
  EXPECT_EQ(frames, 45u);
  VideoWriteFile(dir / "out.bin", annexb_out);
  const auto want = FrameMD5(c, dir / "in.bin", dir / "want.md5");
  const auto got = FrameMD5(c, dir / "out.bin", dir / "got.md5");
  EXPECT_EQ(want.size(), 45u);
  EXPECT_EQ(got, want);
}

// Our packetiser cuts the frames into RTP; GStreamer's depayloader puts them back together.
TEST_P(Interop, OursToGst) {
  const Codec c = GetParam().codec;
  TempDir dir;
  Encode(c, dir / "in.bin", "1280x720", "yuv420p", 30, With({"-g", "10"}, GetParam().extra));
  const auto aus = AccessUnits(c, annexb::EncodeToAVCC(VideoReadFile(dir / "in.bin")));
  ASSERT_EQ(aus.size(), 30u);
  const uint16_t packet_size =
      GetParam().packet_size != 0 ? GetParam().packet_size : FilledBySets(aus[0]);

  V framed;
  auto sink = [&](const core::PacketPtr& p) {
    core::Packet out = *p;
    out.PayloadType = 96;
    out.SSRC = 0x1234;
    const V b = core::MarshalRTP(out);
    EXPECT_LE(b.size(), packet_size);
    framed.push_back(static_cast<uint8_t>(b.size() >> 8));
    framed.push_back(static_cast<uint8_t>(b.size()));
    framed.insert(framed.end(), b.begin(), b.end());
  };
  core::HandlerFunc pay =
      c.h265 ? h265::RTPPay(packet_size, sink) : h264::RTPPay(packet_size, sink);
  for (size_t i = 0; i < aus.size(); ++i) {
    auto p = std::make_shared<core::Packet>();
    p->Version = 0;
    p->Timestamp = static_cast<uint32_t>(i * 3000);
    p->Payload = aus[i];
    pay(p);
  }
  VideoWriteFile(dir / "rtp.bin", framed);
  const std::string lower = c.Lower();
  const std::string caps = std::string("application/x-rtp-stream,media=video,clock-rate=90000,") +
                           "encoding-name=" + c.name() + ",payload=96";
  ASSERT_EQ(VideoRunPeer({"gst-launch-1.0", "-q", "filesrc",
                          "location=" + (dir / "rtp.bin").string(), "!", caps, "!",
                          "rtpstreamdepay", "!", "rtp" + lower + "depay", "!", lower + "parse", "!",
                          "video/x-" + lower + ",stream-format=byte-stream,alignment=au", "!",
                          "filesink", "location=" + (dir / "out.bin").string()}),
            0);
  const auto want = FrameMD5(c, dir / "in.bin", dir / "want.md5");
  const auto got = FrameMD5(c, dir / "out.bin", dir / "got.md5");
  EXPECT_EQ(want.size(), 30u);
  EXPECT_EQ(got, want);
}

// The units of an AVCC access unit.
std::vector<V> Units(const V& au) {
  std::vector<V> out;
  annexb::WalkAVCC(au, [&](std::span<const uint8_t> u) {
    out.emplace_back(u.begin(), u.end());
    return true;
  });
  return out;
}

// A player that learns the parameter sets from the stream (no sets in its session description)
// behind the key-frame gate: x264 pictures of four slices each, in whole frames or in RTP with
// an IDR picture's sets and first slice in one STAP-A; the PPS ahead of the SPS, as some
// cameras send them, or the first IDR picture joined at its second slice. What the gate lets
// out must decode to the pictures ffmpeg makes of the whole stream, from the first whole IDR
// picture on.
TEST(KeyframeGate, FfmpegDecodesFromTheFirstWholeIdrPicture) {
  const Codec c{false};
  TempDir dir;
  Encode(c, dir / "in.bin", "320x240", "yuv420p", 50,
         {"-bf", "0", "-x264-params",
          "slices=4:keyint=25:min-keyint=25:scenecut=0:repeat-headers=1"});
  const auto aus = AccessUnits(c, annexb::EncodeToAVCC(VideoReadFile(dir / "in.bin")));
  ASSERT_EQ(aus.size(), 50u);
  const auto want = FrameMD5(c, dir / "in.bin", dir / "want.md5");
  ASSERT_EQ(want.size(), 50u);

  auto of_type = [](uint8_t t) { return [t](const V& x) { return (x[0] & 0x1F) == t; }; };
  ASSERT_TRUE(h264::IsKeyframe(aus[25]));

  struct Case {
    const char* name;
    bool rtp;
    bool pps_first;         // each IDR picture's PPS moved ahead of its SPS
    bool first_slice_lost;  // the player joins the first IDR picture at its second slice
    size_t from;            // the first picture that must come out
  };
  const Case cases[] = {
      {"frames_pps_sps_idr", false, true, false, 0},
      {"rtp_stap_a_pps_sps_idr", true, true, false, 0},
      {"frames_joined_at_a_later_slice", false, false, true, 25},
      {"rtp_joined_at_a_later_slice", true, false, true, 25},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<std::vector<V>> units;
    for (const V& au : aus) {
      units.push_back(Units(au));
      auto& u = units.back();
      auto sps = std::find_if(u.begin(), u.end(), of_type(7));
      auto pps = std::find_if(u.begin(), u.end(), of_type(8));
      if (cs.pps_first && sps != u.end() && pps != u.end() && sps < pps) std::iter_swap(sps, pps);
    }
    V annexb_out;
    auto sink = [&](const core::PacketPtr& p) {
      const V b = annexb::DecodeAVCCCopy(p->Payload);
      annexb_out.insert(annexb_out.end(), b.begin(), b.end());
    };
    core::Codec profile_only;
    profile_only.FmtpLine = "packetization-mode=1;profile-level-id=640015";
    auto gate = h264::StartAtKeyframe(
        profile_only, cs.rtp ? h264::RTPDepay(profile_only, sink) : core::HandlerFunc(sink));
    uint16_t seq = 100;
    for (size_t i = 0; i < units.size(); ++i) {
      std::vector<V> au = units[i];
      if (i == 0 && cs.first_slice_lost) {
        au.erase(std::find_if(au.begin(), au.end(), of_type(5)));
      }
      const auto ts = static_cast<uint32_t>(i * 3000);
      if (!cs.rtp) {
        auto p = std::make_shared<core::Packet>();
        p->Version = 0;
        p->Timestamp = ts;
        for (const V& u : au) {
          annexb::AppendLength(p->Payload, u.size());
          p->Payload.insert(p->Payload.end(), u.begin(), u.end());
        }
        gate(p);
        continue;
      }
      // An IDR picture's units up to its first slice in one STAP-A, every other unit alone.
      std::vector<V> payloads;
      auto slice = std::find_if(au.begin(), au.end(), of_type(5));
      if (slice != au.end() && slice != au.begin()) {
        V stap{0x78};
        for (auto it = au.begin(); it <= slice; ++it) {
          stap.push_back(static_cast<uint8_t>(it->size() >> 8));
          stap.push_back(static_cast<uint8_t>(it->size()));
          stap.insert(stap.end(), it->begin(), it->end());
        }
        payloads.push_back(std::move(stap));
        payloads.insert(payloads.end(), slice + 1, au.end());
      } else {
        payloads = au;
      }
      for (size_t k = 0; k < payloads.size(); ++k) {
        auto p = std::make_shared<core::Packet>();
        p->Timestamp = ts;
        p->SequenceNumber = seq++;
        p->Marker = k + 1 == payloads.size();
        p->Payload = std::move(payloads[k]);
        gate(p);
      }
    }
    VideoWriteFile(dir / "out.bin", annexb_out);
    const auto got = FrameMD5(c, dir / "out.bin", dir / "got.md5");
    EXPECT_EQ(got, std::vector<std::string>(want.begin() + static_cast<ptrdiff_t>(cs.from),
                                            want.end()));
  }
}

// A custom scaling matrix makes x264's PPS long enough that SPS and PPS together pass a small
// packet's STAP-A.
const std::vector<std::string> kLongPPS = {
    "-x264-params",
    "cqm4=7,13,20,28,13,20,28,32,20,28,32,37,28,32,37,42:cqm8=7,13,19,24,29,33,37,41,13,19,24,"
    "29,33,37,41,45,19,24,29,33,37,41,45,49,24,29,33,37,41,45,49,53,29,33,37,41,45,49,53,57,33,"
    "37,41,45,49,53,57,61,37,41,45,49,53,57,61,65,41,45,49,53,57,61,65,69"};
INSTANTIATE_TEST_SUITE_P(Codecs, Interop,
                         ::testing::Values(InteropCase{"H264", Codec{false}, 1200, {}},
                                           InteropCase{"H265", Codec{true}, 1200, {}},
                                           InteropCase{"H264_sets_over_a_small_packet",
                                                       Codec{false}, 90, kLongPPS},
                                           InteropCase{"H265_sets_fill_a_packet", Codec{true}, 0,
                                                       {}}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vidaro
