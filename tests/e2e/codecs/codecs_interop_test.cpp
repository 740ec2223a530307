// The codec libraries between real peers: FFmpeg makes the media and decodes the result,
// GStreamer's RTP payloaders and depayloaders sit on the other end of ours.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "relay/core/node.h"
#include "relay/modules/api/api.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/pkg/aac/aac.h"
#include "relay/pkg/magic/producers.h"
#include "relay/pkg/mjpeg/jpeg.h"
#include "relay/pkg/mjpeg/rtp.h"
#include "relay/pkg/pcm/pcm.h"
#include "relay/pkg/shell/command.h"
#include "relay/pkg/y4m/stream.h"
#include "relay/pkg/y4m/y4m.h"
#include "relay/relay.h"

namespace vidaro {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using shell::Command;

// A scratch folder for one test, removed at its end.
class CodecsScratch {
 public:
  // mkdtemp writes the unique name over the X characters, so tmpl has to be a writable array and
  // not a pointer to a literal.
  CodecsScratch() {
    char tmpl[] = "/tmp/codecs-interop-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~CodecsScratch() { (void)Command::Output({"rm", "-rf", dir_}, 10s); }
  // Since / binds tighter than +, "location=" + dir_ / "in.aac" builds the path first and then
  // puts the prefix in front.
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// A file that cannot be opened reads as empty, so a peer's missing output shows up as a failed
// comparison in the test.
Bytes CodecsReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void CodecsWriteFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs a peer; its standard output, or the failure as text for the assertion.
std::string CodecsRunPeer(std::vector<std::string> argv, bool* ok) {
  auto out = Command::Output(std::move(argv), 60s);
  *ok = out.ok();
  return out ? *out : out.error().text();
}

// An expression that runs a peer and yields its output. A failure is recorded with the peer's
// error text but does not end the test. The lambda captures by reference, so the arguments may use
// locals and fixture members.
#define RUN(...)                                           \
  [&] {                                                    \
    bool ok_ = false;                                      \
    std::string out_ = CodecsRunPeer({__VA_ARGS__}, &ok_); \
    EXPECT_TRUE(ok_) << out_;                              \
    return out_;                                           \
  }()

// FFmpeg's per-frame checksums (framemd5) without the comment lines and timings.
std::string Md5Lines(const std::string& framemd5) {
  std::string kept, line;
  std::istringstream in(framemd5);
  while (std::getline(in, line)) {
    // The checksum is the last comma-separated field: "0, 0, 0, 1, 4096, ab12" keeps " ab12".
    // Timestamps may differ after a trip through another container, while the decoded data must
    // not.
    if (!line.starts_with("#")) kept += line.substr(line.rfind(',') + 1) + "\n";
  }
  return kept;
}

// The extra arguments go in front of -i, so FFmpeg takes them as input options.
std::string FrameMd5(const std::string& format, const std::string& path,
                     std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-v", "error", "-f", format};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-i", path, "-f", "framemd5", "-"});
  bool ok = false;
  std::string out = CodecsRunPeer(argv, &ok);
  EXPECT_TRUE(ok) << out;
  return Md5Lines(out);
}

// Md5Lines ends each kept line with a newline, so on its result this is the number of decoded
// frames.
size_t Lines(const std::string& s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// RTP packets framed as RFC 4571 (rtpstreampay / rtpstreamdepay).
std::vector<core::PacketPtr> ReadRtpStream(const std::string& path) {
  Bytes b = CodecsReadFile(path);
  std::vector<core::PacketPtr> out;
  for (size_t at = 0; at + 2 <= b.size();) {
    // The length is big-endian: bytes 05 B4 give 1460, and the next packet's length then starts
    // 1462 bytes further on.
    const size_t n = size_t{b[at]} << 8 | b[at + 1];
    // A packet cut short at the end of the file stops the loop; those before it are kept.
    if (at + 2 + n > b.size()) break;
    auto p = core::UnmarshalRTP(core::Bytes(b).subspan(at + 2, n));
    EXPECT_TRUE(p.ok());
    if (p.ok()) out.push_back(std::make_shared<core::Packet>(std::move(*p)));
    at += 2 + n;
  }
  return out;
}

// The reverse of ReadRtpStream. Works on a copy of each packet, so the caller's stay unchanged.
// payload_type must equal the payload= value in the caps given to GStreamer, or the depayloader
// will not match the stream.
void WriteRtpStream(const std::string& path, const std::vector<core::PacketPtr>& packets,
                    uint8_t payload_type) {
  Bytes b;
  for (const auto& p : packets) {
    core::Packet q = *p;
    q.PayloadType = payload_type;
    q.SSRC = 0x1234;
    Bytes raw = core::MarshalRTP(q);
    // The length field has 16 bits, so a packet must stay below 65536 bytes.
    b.push_back(static_cast<uint8_t>(raw.size() >> 8));
    b.push_back(static_cast<uint8_t>(raw.size()));
    b.insert(b.end(), raw.begin(), raw.end());
  }
  CodecsWriteFile(path, b);
}

// Wraps a whole media frame in the form the payloaders and the FLAC encoder take here; Version is
// 0, not the 2 of a real RTP packet.
core::PacketPtr Frame(Bytes payload, uint32_t ts) {
  auto p = std::make_shared<core::Packet>();
  p->Version = 0;
  p->Timestamp = ts;
  p->Payload = std::move(payload);
  return p;
}

// ---- AAC ----

class AacInterop : public ::testing::Test {
 protected:
  // Makes two seconds of stereo AAC and keeps the checksums of its decoded audio, which both tests
  // compare with the audio after a trip through RTP.
  void SetUp() override {
    RUN("ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=44100,aformat=channel_layouts=stereo", "-t", "2", "-c:a",
        "aac", "-f", "adts", dir_ / "in.aac");
    want_ = RUN("ffmpeg", "-v", "error", "-i", dir_ / "in.aac", "-f", "framemd5", "-");
  }
  // ADTS frames of the file with their headers cut off.
  std::vector<Bytes> Units() {
    Bytes b = CodecsReadFile(dir_ / "in.aac");
    std::vector<Bytes> out;
    for (size_t at = 0; at + 7 < b.size();) {
      size_t n = aac::ADTSFrameLength(std::span(b).subspan(at));
      // A length below 7 could not even hold the header, and a length of 0 would keep the loop in
      // place for ever.
      if (n < 7 || at + n > b.size()) break;
      // The cut takes the header to be 7 bytes, the size without a CRC; with one it would be 9.
      out.emplace_back(b.begin() + static_cast<ptrdiff_t>(at + 7),
                       b.begin() + static_cast<ptrdiff_t>(at + n));
      at += n;
    }
    return out;
  }
  // Raw units back into ADTS (AAC LC, 44100 Hz, stereo) for FFmpeg.
  static Bytes ToAdts(const std::vector<Bytes>& units) {
    Bytes out;
    for (const Bytes& u : units) {
      const size_t n = u.size() + 7;
      // The frame length n, header included, is spread over three bytes: n = 300 gives 0x80, 0x25
      // and 0x9F. The field has 13 bits, so n may be at most 8191.
      out.insert(out.end(),
                 {0xFF, 0xF1, 0x50, static_cast<uint8_t>(0x80 | n >> 11),
                  static_cast<uint8_t>(n >> 3), static_cast<uint8_t>((n & 7) << 5 | 0x1F), 0xFC});
      out.insert(out.end(), u.begin(), u.end());
    }
    return out;
  }
  CodecsScratch dir_;
  // The full framemd5 text, comment lines included; it goes through Md5Lines before each
  // comparison.
  std::string want_;
};

// Checks the depacketiser twice: its units must equal those cut from the file byte for byte, and
// they must decode to the same audio.
TEST_F(AacInterop, GStreamerPayloaderIntoOurDepacketiser) {
  RUN("gst-launch-1.0", "-q", "filesrc", "location=" + dir_ / "in.aac", "!", "aacparse", "!",
      "rtpmp4gpay", "!", "rtpstreampay", "!", "filesink", "location=" + dir_ / "aac.rtp");
  auto packets = ReadRtpStream(dir_ / "aac.rtp");
  ASSERT_GT(packets.size(), 10u);
  std::vector<Bytes> units;
  auto depay = aac::RTPDepay([&](const core::PacketPtr& p) { units.push_back(p->Payload); });
  for (const auto& p : packets) depay(p);
  EXPECT_EQ(units, Units());
  CodecsWriteFile(dir_ / "out.aac", ToAdts(units));
  std::string got = RUN("ffmpeg", "-v", "error", "-i", dir_ / "out.aac", "-f", "framemd5", "-");
  // Two seconds at 44100 Hz make about 86 frames of 1024 samples. The floor of 50 keeps two empty
  // decodes from passing as equal.
  EXPECT_GT(Lines(Md5Lines(want_)), 50u);
  EXPECT_EQ(Md5Lines(got), Md5Lines(want_));
}

TEST_F(AacInterop, OurPacketiserIntoGStreamerDepayloader) {
  std::vector<core::PacketPtr> rtp;
  auto pay = aac::RTPPay([&](const core::PacketPtr& p) { rtp.push_back(p); });
  uint32_t ts = 0;
  // An AAC frame holds 1024 samples, so the timestamp moves on by 1024 at the 44100 Hz clock. The
  // loop keeps the temporary vector alive, so its units can be moved out.
  for (Bytes& u : Units()) pay(Frame(std::move(u), ts += 1024));
  WriteRtpStream(dir_ / "our.rtp", rtp, 96);
  // The packet file does not describe its own format, so the caps say what a session description
  // would: the widths of the access unit header fields and a config for the same AAC LC, 44100 Hz,
  // stereo that SetUp makes.
  RUN("gst-launch-1.0", "-q", "filesrc", "location=" + dir_ / "our.rtp", "!",
      "application/x-rtp-stream,media=audio,clock-rate=44100,encoding-name=MPEG4-GENERIC,"
      "encoding-params=(string)2,mode=(string)AAC-hbr,sizelength=(string)13,"
      "indexlength=(string)3,indexdeltalength=(string)3,config=(string)1210,"
      "streamtype=(string)5,payload=96",
      "!", "rtpstreamdepay", "!", "rtpmp4gdepay", "!", "aacparse", "!",
      "audio/mpeg,stream-format=adts", "!", "filesink", "location=" + dir_ / "back.aac");
  std::string got = RUN("ffmpeg", "-v", "error", "-i", dir_ / "back.aac", "-f", "framemd5", "-");
  EXPECT_EQ(Md5Lines(got), Md5Lines(want_));
}

// ---- JPEG over RTP ----

struct JpegCase {
  // Becomes the suffix of the test's name, where GoogleTest allows only letters, digits and
  // underscores.
  const char* name;
  const char* pix;
  bool restarts;  // slice threads: a DRI segment and RST markers between slices
};

class JpegInterop : public ::testing::TestWithParam<JpegCase> {
 protected:
  void SetUp() override {
    // Standard Huffman tables: RFC 2435 carries no others.
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi",
                                     "-i", "testsrc=size=320x240:rate=10", "-frames:v", "10",
                                     "-pix_fmt", GetParam().pix, "-c:v", "mjpeg", "-huffman",
                                     "default"};
    if (GetParam().restarts) argv.insert(argv.end(), {"-thread_type", "slice", "-threads", "4"});
    argv.insert(argv.end(), {"-f", "mjpeg", dir_ / "in.mjpeg"});
    bool ok = false;
    const std::string out = CodecsRunPeer(argv, &ok);
    ASSERT_TRUE(ok) << out;
    const Bytes b = CodecsReadFile(dir_ / "in.mjpeg");
    const Bytes dri = {0xFF, 0xDD};
    // Makes sure FFmpeg wrote what the case asks for. Inside scan data FF is followed by 00 or a
    // restart marker, so the pair FF DD does not turn up there by chance. Without this check a run
    // without slices would test the wrong case unnoticed.
    ASSERT_EQ(std::search(b.begin(), b.end(), dri.begin(), dri.end()) != b.end(),
              GetParam().restarts);
  }
  // The pictures of the file, split at their end markers.
  std::vector<Bytes> Pictures() {
    Bytes b = CodecsReadFile(dir_ / "in.mjpeg");
    std::vector<Bytes> out;
    size_t start = 0;
    for (size_t i = 2; i + 1 < b.size(); ++i) {
      // FF D9 counts as the end of a picture only at the end of the file or when another marker
      // follows. A marker at bytes 998 and 999 closes the picture 0 to 999, and the next one
      // starts at 1000.
      if (b[i] == 0xFF && b[i + 1] == 0xD9 && (i + 2 == b.size() || b[i + 2] == 0xFF)) {
        out.emplace_back(b.begin() + static_cast<ptrdiff_t>(start),
                         b.begin() + static_cast<ptrdiff_t>(i + 2));
        start = i + 2;
      }
    }
    return out;
  }
  CodecsScratch dir_;
};

// An MJPEG file is just its pictures back to back, so the result can be written out and read by
// FFmpeg as it is.
Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_P(JpegInterop, GStreamerPayloaderIntoOurDepacketiser) {
  RUN("gst-launch-1.0", "-q", "filesrc", "location=" + dir_ / "in.mjpeg", "!", "jpegparse", "!",
      "rtpjpegpay", "!", "rtpstreampay", "!", "filesink", "location=" + dir_ / "jpeg.rtp");
  std::vector<Bytes> frames;
  auto depay = mjpeg::RTPDepay([&](const core::PacketPtr& p) {
    // The extra 1024 bytes leave room for the JPEG headers that come with the scan data.
    EXPECT_LE(p->Payload.size(), mjpeg::kMaxScanData + 1024);
    frames.push_back(p->Payload);
  });
  for (const auto& p : ReadRtpStream(dir_ / "jpeg.rtp")) {
    // The RFC 2435 main header is 8 bytes long with the type as its fifth byte, so the size is
    // settled before index 4 is read.
    ASSERT_GE(p->Payload.size(), 8u);
    EXPECT_EQ(p->Payload[4] >= 64, GetParam().restarts);  // the RFC 2435 type
    depay(p);
  }
  ASSERT_EQ(frames.size(), 10u);
  CodecsWriteFile(dir_ / "out.mjpeg", Concat(frames));
  // Compares decoded pictures and not file bytes, because RTP does not carry the original JPEG
  // headers and the receiver has to rebuild them.
  const std::string want = FrameMd5("mjpeg", dir_ / "in.mjpeg");
  EXPECT_EQ(Lines(want), 10u);
  EXPECT_EQ(FrameMd5("mjpeg", dir_ / "out.mjpeg"), want);
}

TEST_P(JpegInterop, OurPacketiserIntoGStreamerDepayloader) {
  std::vector<core::PacketPtr> rtp;
  std::vector<Bytes> sent;
  auto pay = mjpeg::RTPPay([&](const core::PacketPtr& p) { rtp.push_back(p); });
  uint32_t ts = 0;
  for (Bytes& pic : Pictures()) {
    // The peer's result is compared with Transcode's output and not with the input picture. This
    // must come before pay, which gets pic moved away.
    auto fit = mjpeg::Transcode(pic);
    ASSERT_TRUE(fit.ok());
    sent.push_back(*fit);
    // The RTP clock for video is 90000 Hz, so 9000 ticks are 0.1 s, one frame at 10 frames a
    // second.
    pay(Frame(std::move(pic), ts += 9000));
  }
  ASSERT_EQ(sent.size(), 10u);
  // 26 is the static RTP payload type for JPEG, and the caps below repeat it.
  WriteRtpStream(dir_ / "our.rtp", rtp, 26);
  RUN("gst-launch-1.0", "-q", "filesrc", "location=" + dir_ / "our.rtp", "!",
      "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=JPEG,payload=26", "!",
      "rtpstreamdepay", "!", "rtpjpegdepay", "!", "filesink", "location=" + dir_ / "back.mjpeg");
  CodecsWriteFile(dir_ / "sent.mjpeg", Concat(sent));
  const std::string want = FrameMd5("mjpeg", dir_ / "sent.mjpeg");
  EXPECT_EQ(Lines(want), 10u);
  EXPECT_EQ(FrameMd5("mjpeg", dir_ / "back.mjpeg"), want);
}

// Restart markers travel as RFC 2435 types 64 and up (65 for 4:2:0). Neither peer payloads
// FFmpeg's 4:2:2 pictures, so type 64 is left to the unit tests.
INSTANTIATE_TEST_SUITE_P(Pictures, JpegInterop,
                         ::testing::Values(JpegCase{"yuv420", "yuvj420p", false},
                                           JpegCase{"yuv420_restarts", "yuvj420p", true}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- YUV4MPEG2 ----

class FileReader : public core::Reader {
 public:
  explicit FileReader(const std::string& path) : b_(CodecsReadFile(path)) {}
  // Gives at most 7000 bytes a call, so frames arrive in pieces: a 66x50 yuv444p frame of 9900
  // bytes takes at least two reads, and smaller frames straddle them. The end of the file is
  // reported by itself, with no bytes.
  core::IoResult Read(core::MutableBytes dst) override {
    if (at_ == b_.size()) return {0, core::Eof()};
    size_t n = std::min({dst.size(), b_.size() - at_, size_t{7000}});
    std::copy_n(b_.begin() + static_cast<ptrdiff_t>(at_), n, dst.begin());
    at_ += n;
    return {n, {}};
  }

 private:
  Bytes b_;
  size_t at_ = 0;
};

// Gathers the written bytes in memory and accepts each write in full.
class Collect : public core::Writer {
 public:
  core::IoResult Write(core::Bytes b) override {
    out.insert(out.end(), b.begin(), b.end());
    return {b.size(), {}};
  }
  Bytes out;
};

struct Y4mCase {
  const char* pix;
  const char* size;
};

class Y4mInterop : public ::testing::TestWithParam<Y4mCase> {
 protected:
  CodecsScratch dir_;
};

// FFmpeg writes the same clip as YUV4MPEG2 and as bare frames. Our reader must give exactly the
// bare frames, and the stream our writer makes of them must decode to the same bytes again.
TEST_P(Y4mInterop, FFmpegToUsAndBack) {
  const std::string pix = GetParam().pix;
  RUN("ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
      std::string("testsrc=size=") + GetParam().size + ":rate=5", "-frames:v", "5", "-pix_fmt",
      pix, "-f", "yuv4mpegpipe",
      "-strict", "-1", dir_ / "in.y4m");
  RUN("ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "yuv4mpegpipe", "-i", dir_ / "in.y4m",
      "-f", "rawvideo", dir_ / "in.raw");
  auto prod = y4m::Open(std::make_shared<FileReader>(dir_ / "in.y4m"));
  ASSERT_TRUE(prod.ok()) << prod.error().text();
  auto media = (*prod)->GetMedias()[0];
  auto track = (*prod)->GetTrack(media, media->Codecs[0]);
  ASSERT_TRUE(track.ok());
  // Our reader's frames, and our writer's stream of them for FFmpeg.
  Bytes frames;
  auto sender = core::NewSender(media, media->Codecs[0]);
  sender->Handler = [&](const core::PacketPtr& p) {
    frames.insert(frames.end(), p->Payload.begin(), p->Payload.end());
  };
  sender->HandleRTP(**track);
  auto cons = std::make_shared<y4m::Consumer>();
  ASSERT_TRUE(cons->AddTrack(cons->GetMedias()[0], media->Codecs[0], *track).ok());
  // Both receivers are attached by now; one added after Start would miss frames, since Start reads
  // the file to its end. Reaching that end is the expected result, hence the check for Eof.
  EXPECT_TRUE(core::IsEof((*prod)->Start()));
  // The senders are closed and waited for before frames and the consumer's output are looked at,
  // so that no handler is still adding to them.
  sender->Close();
  sender->Wait();
  for (const auto& s : cons->GetSenders()) {
    s->Close();
    s->Wait();
  }
  (void)cons->Stop();
  Collect ours;
  (void)cons->WriteTo(ours);
  EXPECT_EQ(frames, CodecsReadFile(dir_ / "in.raw"));
  CodecsWriteFile(dir_ / "ours.y4m", ours.out);
  RUN("ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "yuv4mpegpipe", "-i", dir_ / "ours.y4m",
      "-f", "rawvideo", dir_ / "ours.raw");
  EXPECT_EQ(CodecsReadFile(dir_ / "ours.raw"), frames);
  // For 3x3 yuv420p a frame is 9 bytes of luma and two chroma planes of 2x2, 17 bytes in all, so
  // five frames make 85.
  EXPECT_EQ(frames.size(), 5 * y4m::GetSize(media->Codecs[0]->FmtpLine));
}

// Odd sides: the subsampled planes are rounded up.
INSTANTIATE_TEST_SUITE_P(Formats, Y4mInterop,
                         ::testing::Values(Y4mCase{"yuv420p", "66x50"}, Y4mCase{"yuv422p", "66x50"},
                                           Y4mCase{"yuv444p", "66x50"}, Y4mCase{"gray", "66x50"},
                                           Y4mCase{"yuv420p", "3x3"}, Y4mCase{"yuv420p", "67x51"},
                                           Y4mCase{"yuv422p", "67x51"}),
                         [](const auto& i) {
                           std::string n = std::string(i.param.pix) + "_" + i.param.size;
                           // GoogleTest does not allow every character in a name; yuv420p with
                           // 66x50 becomes yuv420p_66_50. The pixel formats listed here hold no x
                           // of their own.
                           std::replace(n.begin(), n.end(), 'x', '_');
                           return n;
                         });

// ---- PCM ----

TEST(PcmInterop, G711MatchesFFmpeg) {
  CodecsScratch dir;
  Bytes codes(256);
  // Covers all 256 codes, and the loop below all 65536 sample values, so the comparison leaves out
  // no input.
  for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
  Bytes samples;
  // v is an int because a 16-bit counter could never exceed 32767 and the loop would not end.
  for (int v = -32768; v <= 32767; ++v) {
    // Low byte first, as the s16le format given to FFmpeg below requires.
    samples.push_back(static_cast<uint8_t>(v));
    samples.push_back(static_cast<uint8_t>(v >> 8));
  }
  CodecsWriteFile(dir / "codes", codes);
  CodecsWriteFile(dir / "samples", samples);
  for (const char* law : {"alaw", "mulaw"}) {
    SCOPED_TRACE(law);
    const bool alaw = std::string(law) == "alaw";
    RUN("ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", law, "-ar", "8000", "-ac", "1", "-i",
        dir / "codes", "-f", "s16le", dir / "decoded");
    Bytes decoded = CodecsReadFile(dir / "decoded");
    // Two bytes for each code; the loop below indexes on the strength of this.
    ASSERT_EQ(decoded.size(), 512u);
    for (int c = 0; c < 256; ++c) {
      // Joins the two bytes, low one first, and lets the cast restore the sign: 84 82 makes
      // 0x8284, which becomes -32124.
      const auto want = static_cast<int16_t>(decoded[2 * c] | decoded[2 * c + 1] << 8);
      const int16_t ours =
          alaw ? pcm::PCMAtoPCM(static_cast<uint8_t>(c)) : pcm::PCMUtoPCM(static_cast<uint8_t>(c));
      // µ-law's negative zero is −1 here, one step from FFmpeg's 0.
      if (!alaw && c == 0x7F) {
        EXPECT_EQ(ours, -1);
        continue;
      }
      EXPECT_EQ(ours, want) << "code " << c;
    }
    RUN("ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "s16le", "-ar", "8000", "-ac", "1",
        "-i", dir / "samples", "-c:a", alaw ? "pcm_alaw" : "pcm_mulaw", "-f", law, dir / "encoded");
    Bytes encoded = CodecsReadFile(dir / "encoded");
    ASSERT_EQ(encoded.size(), 65536u);
    // FFmpeg quantises a 14-bit cut of the sample against its own decision levels, so at a
    // segment boundary the two encoders may pick the neighbouring level; the sample then lies
    // between both levels. Everywhere else the codes are the same.
    int differ = 0;
    for (int i = 0; i < 65536; ++i) {
      // The samples were written in rising order from -32768, so encoded[0] belongs to -32768 and
      // encoded[32768] to 0.
      const auto s = static_cast<int16_t>(i - 32768);
      const uint8_t ours = alaw ? pcm::PCMtoPCMA(s) : pcm::PCMtoPCMU(s);
      if (ours == encoded[i]) continue;
      ++differ;
      // Both codes are decoded with our own tables, so a and b are the two levels between which
      // the sample has to lie.
      const int a = alaw ? pcm::PCMAtoPCM(ours) : pcm::PCMUtoPCM(ours);
      const int b = alaw ? pcm::PCMAtoPCM(encoded[i]) : pcm::PCMUtoPCM(encoded[i]);
      ASSERT_TRUE(std::min(a, b) <= s && s <= std::max(a, b)) << s << ": " << a << " / " << b;
    }
    // 65536 / 50 is 1310, so fewer than 2 % of the samples may get a neighbouring code; a larger
    // share would point to wrong decision levels.
    EXPECT_LT(differ, 65536 / 50);
  }
}

TEST(PcmInterop, FlacFramesDecodeWithFFmpeg) {
  CodecsScratch dir;
  // L16 audio is big-endian, so the samples are made as s16be and the decoded result is asked for
  // in the same order.
  RUN("ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
      "sine=frequency=300:sample_rate=16000", "-t", "1", "-f", "s16be", dir / "in.raw");
  Bytes raw = CodecsReadFile(dir / "in.raw");
  // One second of 16000 samples at two bytes each.
  ASSERT_EQ(raw.size(), 32000u);
  core::Codec codec;
  codec.Name = "L16";
  codec.ClockRate = 16000;
  Bytes file = {'f', 'L', 'a', 'C'};
  Bytes header = pcm::FLACHeader(codec);
  // The marker written above stands in for the first four bytes of FLACHeader's result.
  file.insert(file.end(), header.begin() + 4, header.end());
  auto enc = pcm::FLACEncoder("L16", 16000, [&](const core::PacketPtr& p) {
    file.insert(file.end(), p->Payload.begin(), p->Payload.end());
  });
  ASSERT_TRUE(enc);
  // 640 bytes are 320 samples, or 20 ms at 16000 Hz, and the 32000 bytes make 50 full blocks. The
  // min below would only matter for a length that 640 does not divide.
  for (size_t at = 0; at < raw.size(); at += 640) {
    enc(Frame(Bytes(raw.begin() + static_cast<ptrdiff_t>(at),
                    raw.begin() + static_cast<ptrdiff_t>(std::min(at + 640, raw.size()))),
              0));
  }
  CodecsWriteFile(dir / "out.flac", file);
  // With crccheck+explode FFmpeg checks the frame checksums and fails on an error instead of
  // decoding past it. FLAC is lossless, so the output has to equal the input exactly.
  RUN("ffmpeg", "-hide_banner", "-v", "error", "-err_detect", "crccheck+explode", "-y", "-f",
      "flac", "-i", dir / "out.flac", "-f", "s16be", dir / "out.raw");
  EXPECT_EQ(CodecsReadFile(dir / "out.raw"), raw);
}

// ---- The relay's raw-video routes ----

class RoutesInterop : public ::testing::Test {
 protected:
  // Starts the relay once for the whole suite. Port 0 lets the system choose a free port, which is
  // then read from the end of ListenAddr. Since the tests share one relay, each uses a stream name
  // of its own.
  static void SetUpTestSuite() {
    api::SetListen("127.0.0.1:0");
    Start("test", {});
    std::string addr = api::ListenAddr();
    ASSERT_FALSE(addr.empty());
    base_ = "http://127.0.0.1:" + addr.substr(addr.rfind(':') + 1);
  }
  // curl: "<status>" and the body in `body`.
  static std::string Curl(std::vector<std::string> args, Bytes* body = nullptr) {
    CodecsScratch dir;
    // The body goes to a file, so standard output holds nothing but the status. Without -f curl
    // treats a 404 as a success, and it comes back as "404".
    std::vector<std::string> argv = {"curl", "-s", "-o", dir / "body", "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Longer than the 30 s that a caller here gives curl with -m, so curl's own limit ends the
    // transfer first.
    auto out = Command::Output(argv, 40s);
    // Read before the outcome is looked at, so a transfer that timed out still yields the part
    // that arrived.
    if (body) *body = CodecsReadFile(dir / "body");
    return out ? *out : "curl failed: " + out.error().text();
  }
  // A raw stream: FFmpeg writing YUV4MPEG2 to a pipe, read through format detection, as the
  // outside producer of stream `name` (API sources may not hold blanks, so no exec: text).
  void PutRaw(const std::string& name) {
    auto stream = streams::New(name, {});
    ASSERT_TRUE(stream);
    // With -re FFmpeg writes at the clip's own 10 frames a second, and without a frame limit it
    // goes on until TearDown closes it.
    ffmpeg_ = std::make_shared<Command>(std::vector<std::string>{
        "ffmpeg", "-hide_banner", "-v", "error", "-re", "-f", "lavfi", "-i",
        "testsrc=size=64x48:rate=10", "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", "-"});
    ffmpeg_->PipeStdout();
    ASSERT_TRUE(ffmpeg_->Start().ok());
    auto prod = magic::Open(std::make_shared<PipeReader>(ffmpeg_));
    ASSERT_TRUE(prod.ok()) << prod.error().text();
    ASSERT_EQ((*prod)->GetMedias()[0]->Codecs[0]->Name, "RAW");
    stream->AddProducer(*prod);
    // Start keeps reading for as long as FFmpeg writes, so it gets its own thread, which holds its
    // own reference to the producer.
    reader_ = std::thread([p = *prod] { (void)p->Start(); });
    stream_ = stream;
    prod_ = *prod;
  }
  // Closing FFmpeg first ends the pipe, which lets Start return; joining before that could wait
  // for ever. The checks cover a PutRaw that stopped half-way and left some members unset.
  void TearDown() override {
    if (ffmpeg_) (void)ffmpeg_->Close();
    if (reader_.joinable()) reader_.join();
    if (stream_) stream_->RemoveProducer(prod_);
  }
  class PipeReader : public core::Reader, public core::Closer {
   public:
    explicit PipeReader(std::shared_ptr<Command> cmd) : cmd_(std::move(cmd)) {}
    core::IoResult Read(core::MutableBytes dst) override {
      auto n = cmd_->ReadStdout(dst);
      if (!n) return {0, n.error()};
      // A read of no bytes means the pipe has closed, which a core::Reader reports as Eof.
      if (*n == 0) return {0, core::Eof()};
      return {*n, {}};
    }
    Status Close() override { return cmd_->Close(); }

   private:
    std::shared_ptr<Command> cmd_;
  };
  std::shared_ptr<Command> ffmpeg_;
  std::shared_ptr<streams::Stream> stream_;
  std::shared_ptr<core::Producer> prod_;
  std::thread reader_;
  static std::string base_;
};
std::string RoutesInterop::base_;

TEST_F(RoutesInterop, Y4mIsReadByFFmpeg) {
  PutRaw("raw1");
  // The route has no end of its own while the source runs; -frames:v 3 makes FFmpeg stop after
  // three pictures.
  std::string out =
      RUN("ffmpeg", "-hide_banner", "-v", "error", "-f", "yuv4mpegpipe", "-i",
          base_ + "/api/stream.y4m?src=raw1", "-frames:v", "3", "-f", "framemd5", "-");
  EXPECT_EQ(Lines(Md5Lines(out)), 3u) << out;
  EXPECT_NE(out.find("#dimensions 0: 64x48"), std::string::npos) << out;
  EXPECT_EQ(Curl({base_ + "/api/stream.y4m?src=nothing"}), "404");
}

TEST_F(RoutesInterop, RawStreamAsPicturesAndText) {
  PutRaw("raw2");
  Bytes jpeg;
  EXPECT_EQ(Curl({"-m", "30", base_ + "/api/frame.jpeg?src=raw2"}, &jpeg), "200");
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  // Reads only the JPEG header, which is enough to learn the picture's size.
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs), 0);
  tjDestroy(tj);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);

  std::string out =
      RUN("ffmpeg", "-hide_banner", "-v", "error", "-f", "mpjpeg", "-i",
          base_ + "/api/stream.mjpeg?src=raw2", "-frames:v", "3", "-f", "framemd5", "-");
  EXPECT_EQ(Lines(Md5Lines(out)), 3u) << out;

  Bytes text;
  // An endless body: curl stops after 3 s with its time-out status.
  (void)Curl({"-m", "3", base_ + "/api/stream.ascii?src=raw2&text=x"}, &text);
  const std::string t(text.begin(), text.end());
  // The body opens with the terminal codes that clear the screen and move the cursor to the top
  // left.
  EXPECT_TRUE(t.starts_with("\x1b[2J\x1b[H")) << t.substr(0, 40);
  // With text=x each character drawn is an x, and the picture is 64 pixels wide, so a full row is
  // 64 of them between line breaks.
  EXPECT_NE(t.find("\n" + std::string(64, 'x') + "\n"), std::string::npos);
}

}  // namespace
}  // namespace vidaro

#undef RUN  // the sources compiled after this one in a batch do not see it
