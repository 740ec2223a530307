// The Keyframe consumer on RTP tracks (H.264 RFC 6184, H.265 RFC 7798), as an RTSP camera
// sends them: depacketised, then the first key unit in Annex B form, with its parameter sets
// taken from the stream or, failing that, from the SDP's fmtp.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/core/node.h"
#include "relay/pkg/magic/producers.h"
#include "support/bytes.h"

namespace vidaro::magic {
namespace {

using Bytes = std::vector<uint8_t>;
using tiltara::testing::Cat;

// Parameter sets of both codecs, and their base64 for the fmtp.
const Bytes kSPS = {0x67, 0x42, 0x00, 0x1F}, kPPS = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kVPS5 = {0x40, 0x01, 0x0C, 0x01}, kSPS5 = {0x42, 0x01, 0x01, 0x01},
            kPPS5 = {0x44, 0x01, 0xC1, 0x72};
constexpr const char* kH264Sprop =
    "packetization-mode=1;profile-level-id=42001F;sprop-parameter-sets=Z0IAHw==,aM48gA==";
constexpr const char* kH265Sprop = "sprop-vps=QAEMAQ==;sprop-sps=QgEBAQ==;sprop-pps=RAHBcg==";

// Annex B units, each behind a 4-byte start code.
Bytes AnnexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& u : units) out = Cat({out, {0, 0, 0, 1}, u});
  return out;
}

// An RTP video track as the RTSP client makes one from the SDP: payload type 96.
std::shared_ptr<core::Receiver> RtpTrack(const std::string& name, const std::string& fmtp) {
  auto media = std::make_shared<core::Media>();
  media->Kind = core::kKindVideo;
  media->Direction = core::kDirectionRecvonly;
  auto codec = std::make_shared<core::Codec>();
  codec->Name = name;
  codec->ClockRate = 90000;
  codec->PayloadType = 96;
  codec->FmtpLine = fmtp;
  media->Codecs.push_back(codec);
  return core::NewReceiver(media, codec);
}

// Feeds RTP packets numbered from `seq` on; a packet listed as {} is lost (its number skipped).
class Camera {
 public:
  Camera(std::shared_ptr<core::Receiver> track, uint16_t seq) : track_(std::move(track)), seq_(seq) {}
  void Send(Bytes payload, bool marker = false) {
    auto p = std::make_shared<core::Packet>();
    p->Version = 2;
    p->PayloadType = 96;
    p->Marker = marker;
    p->SequenceNumber = seq_++;
    p->Timestamp = ts_;
    if (marker) ts_ += 3600;
    p->Payload = std::move(payload);
    track_->WriteRTP(p);
  }
  void Lose() { seq_++; }

 private:
  std::shared_ptr<core::Receiver> track_;
  uint16_t seq_;
  uint32_t ts_ = 0;
};

// What the consumer's writer would write by now, one entry per picture.
std::vector<Bytes> Pictures(Keyframe& kf) {
  std::vector<core::Chunk> chunks;
  EXPECT_TRUE(kf.Take(chunks));
  std::vector<Bytes> out;
  for (const auto& c : chunks) out.push_back(c.payload->Payload);
  return out;
}

struct Attached {
  std::shared_ptr<core::Receiver> track;
  std::unique_ptr<Keyframe> kf = std::make_unique<Keyframe>();
  Camera cam;
  Attached(const std::string& name, const std::string& fmtp, uint16_t seq = 1000)
      : track(RtpTrack(name, fmtp)), cam(track, seq) {
    Status st = kf->AddTrack(kf->GetMedias().front(), track->codec(), track);
    EXPECT_TRUE(st.ok()) << st.error().text();
  }
  ~Attached() { (void)kf->Stop(); }
};

TEST(KeyframeRtp, H264MidGopThenKeyFrameWithItsOwnSets) {
  // No sprop in the SDP; the sequence numbers wrap while the key frame is gathered.
  Attached a("H264", "packetization-mode=1", 65530);
  EXPECT_EQ(a.kf->CodecName(), "H264");
  // The consumer came in the middle of a P-frame: its tail, then a whole P-frame.
  a.cam.Send({0x7C, 0x01, 0xAA, 0xAA});
  a.cam.Send({0x7C, 0x41, 0xAB}, true);
  a.cam.Send({0x41, 0x9A, 0x01}, true);
  EXPECT_TRUE(Pictures(*a.kf).empty());
  // SPS and PPS as single units, then an IDR slice in three FU-A fragments.
  a.cam.Send(kSPS);
  a.cam.Send(kPPS);
  a.cam.Send({0x7C, 0x85, 0x88, 0x84});
  a.cam.Send({0x7C, 0x05, 0x21});
  a.cam.Send({0x7C, 0x45, 0x22}, true);
  a.cam.Send({0x41, 0x9A, 0x02}, true);
  auto got = Pictures(*a.kf);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], AnnexB({kSPS, kPPS, {0x65, 0x88, 0x84, 0x21, 0x22}}));
}

TEST(KeyframeRtp, H264SetsFromTheSdpOrAStapA) {
  {
    SCOPED_TRACE("sprop only");
    Attached a("H264", kH264Sprop);
    a.cam.Send({0x65, 0x88, 0x80}, true);
    auto got = Pictures(*a.kf);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], AnnexB({kSPS, kPPS, {0x65, 0x88, 0x80}}));
  }
  {
    SCOPED_TRACE("STAP-A");
    Attached a("H264", "packetization-mode=1");
    a.cam.Send(Cat({{0x78, 0x00, 0x04}, kSPS, {0x00, 0x04}, kPPS}));
    a.cam.Send({0x65, 0x88, 0x80}, true);
    auto got = Pictures(*a.kf);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], AnnexB({kSPS, kPPS, {0x65, 0x88, 0x80}}));
  }
  {
    SCOPED_TRACE("sets with the marker bit, each in a packet of its own");
    Attached a("H264", "");
    a.cam.Send(kSPS, true);
    a.cam.Send(kPPS, true);
    a.cam.Send({0x06, 0x05, 0x01}, true);  // an SEI alone is no frame
    a.cam.Send({0x65, 0x88, 0x80}, true);
    auto got = Pictures(*a.kf);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], AnnexB({kSPS, kPPS, {0x65, 0x88, 0x80}}));
  }
}

TEST(KeyframeRtp, H264WithoutAWholeKeyFrameWritesNothing) {
  Attached a("H264", kH264Sprop);
  a.cam.Send({0x41, 0x9A, 0x01}, true);
  // An IDR slice whose middle fragment was lost is no picture.
  a.cam.Send({0x7C, 0x85, 0x88});
  a.cam.Lose();
  a.cam.Send({0x7C, 0x45, 0x22}, true);
  a.cam.Send({0x7C, 0x81, 0x9A});
  a.cam.Send({0x7C, 0x41, 0x03}, true);
  EXPECT_TRUE(Pictures(*a.kf).empty());
  // The next whole one is.
  a.cam.Send({0x65, 0x88, 0x81}, true);
  auto got = Pictures(*a.kf);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], AnnexB({kSPS, kPPS, {0x65, 0x88, 0x81}}));
}

TEST(KeyframeRtp, H265MidGopThenAggregatedSetsAndFragmentedIdr) {
  Attached a("H265", "", 65534);
  EXPECT_EQ(a.kf->CodecName(), "H265");
  // The tail of a TRAIL_R picture (type 1) begun before, then a whole one.
  a.cam.Send({0x62, 0x01, 0x01, 0xAA});
  a.cam.Send({0x62, 0x01, 0x41, 0xAB}, true);
  a.cam.Send({0x02, 0x01, 0xD0}, true);
  EXPECT_TRUE(Pictures(*a.kf).empty());
  // VPS, SPS and PPS in one aggregation packet, then IDR_W_RADL (19) in three fragments.
  a.cam.Send(Cat({{0x60, 0x01, 0x00, 0x04}, kVPS5, {0x00, 0x04}, kSPS5, {0x00, 0x04}, kPPS5}));
  a.cam.Send({0x62, 0x01, 0x93, 0xAF});
  a.cam.Send({0x62, 0x01, 0x13, 0xB0});
  a.cam.Send({0x62, 0x01, 0x53, 0xB1}, true);
  a.cam.Send({0x02, 0x01, 0xD1}, true);
  auto got = Pictures(*a.kf);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], AnnexB({kVPS5, kSPS5, kPPS5, {0x26, 0x01, 0xAF, 0xB0, 0xB1}}));
}

TEST(KeyframeRtp, H265SetsFromTheSdpAndNoKeyFrameNoPicture) {
  {
    SCOPED_TRACE("sprop only, a CRA picture");
    Attached a("H265", kH265Sprop);
    a.cam.Send({0x2A, 0x01, 0xAF}, true);
    auto got = Pictures(*a.kf);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], AnnexB({kVPS5, kSPS5, kPPS5, {0x2A, 0x01, 0xAF}}));
  }
  {
    SCOPED_TRACE("sets with the marker bit wait for the picture");
    Attached a("H265", "");
    a.cam.Send(kVPS5, true);
    a.cam.Send(kSPS5, true);
    a.cam.Send(kPPS5, true);
    a.cam.Send({0x26, 0x01, 0xAF}, true);
    auto got = Pictures(*a.kf);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], AnnexB({kVPS5, kSPS5, kPPS5, {0x26, 0x01, 0xAF}}));
  }
  {
    SCOPED_TRACE("only TRAIL pictures, and an IDR cut short");
    Attached a("H265", kH265Sprop);
    for (int i = 0; i < 10; i++) a.cam.Send({0x02, 0x01, static_cast<uint8_t>(i)}, true);
    a.cam.Send({0x62, 0x01, 0x93, 0xAF});
    a.cam.Lose();
    a.cam.Send({0x62, 0x01, 0x53, 0xB1}, true);
    EXPECT_TRUE(Pictures(*a.kf).empty());
  }
}

TEST(KeyframeRtp, WriterGetsTheKeyPictureOfAnRtpTrack) {
  // The route's road: the writer waits, woken by the sender, and writes one key picture.
  Attached a("H264", kH264Sprop);
  struct Recorder : core::Writer {
    core::IoResult Write(core::Bytes b) override {
      std::lock_guard lock(mu);
      writes.emplace_back(b.begin(), b.end());
      cv.notify_all();
      return {b.size(), {}};
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bytes> writes;
  } rec;
  std::thread writer([&] { (void)a.kf->WriteTo(rec); });
  a.cam.Send({0x41, 0x9A, 0x01}, true);
  a.cam.Send({0x7C, 0x85, 0x88});
  a.cam.Send({0x7C, 0x45, 0x22}, true);
  {
    std::unique_lock lock(rec.mu);
    EXPECT_TRUE(rec.cv.wait_for(lock, std::chrono::seconds(5), [&] { return !rec.writes.empty(); }));
  }
  (void)a.kf->Stop();
  writer.join();
  ASSERT_EQ(rec.writes.size(), 1u);
  EXPECT_EQ(rec.writes[0], AnnexB({kSPS, kPPS, {0x65, 0x88, 0x22}}));
}

TEST(KeyframeRtp, RawOverRtpIsRefused) {
  auto track = RtpTrack("RAW", "");
  Keyframe kf;
  Status st = kf.AddTrack(kf.GetMedias().front(), track->codec(), track);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "keyframe: RAW over RTP is not supported");
}

}  // namespace
}  // namespace vidaro::magic
