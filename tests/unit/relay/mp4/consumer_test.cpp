// The consumers on the relay's media model: where output starts, which tracks they take and
// what they make of them.
#include <gtest/gtest.h>

#include "boxes.h"
#include "relay/core/node.h"
#include "relay/pkg/mp4/consumer.h"

namespace vidaro::mp4 {
namespace {

using testing::BE32;
using testing::Find;
using V = std::vector<uint8_t>;

// Feeds hand-made packets through receivers into Consumer and Keyframe and reads back the chunks
// that Take hands out. NewTrack builds a media with one codec and its receiver, AddTrack links
// that receiver to a consumer, and Push then delivers a packet through it. The order matters:
// tracks are added before the packets that should reach them, and Take is called after. The chunks
// are flattened into plain bytes so that Find can look up boxes and check their fields.
struct Track {
  core::MediaPtr media;
  std::shared_ptr<core::Receiver> receiver;
};

// The media and the receiver share one codec object, so a consumer that changed it would change
// the producer's record too. The defaults describe a raw track, to go with Push's default version
// 0; the PCMA test passes payload type 8 and version 2 instead.
Track NewTrack(const char* kind, const char* name, uint32_t rate, uint8_t channels = 0,
               uint8_t payload_type = core::kPayloadTypeRaw, std::string fmtp = {}) {
  auto c = std::make_shared<core::Codec>();
  c->Name = name;
  c->ClockRate = rate;
  c->Channels = channels;
  c->PayloadType = payload_type;
  c->FmtpLine = std::move(fmtp);
  auto m = std::make_shared<core::Media>();
  m->Kind = kind;
  m->Direction = core::kDirectionRecvonly;
  m->Codecs = {c};
  return {m, core::NewReceiver(m, c)};
}

// Delivery happens inside WriteRTP, so the tests can call Take right after Push without waiting.
void Push(Track& t, uint32_t ts, V payload, uint8_t version = 0) {
  auto p = std::make_shared<core::Packet>();
  p->Version = version;
  p->Timestamp = ts;
  p->Payload = std::move(payload);
  t.receiver->WriteRTP(p);
}

// One NAL unit behind a four-byte big-endian length of 2. The low five bits of its first byte are
// the type: 0x65 & 0x1F is 5, an IDR slice, and 0x41 & 0x1F is 1, an ordinary slice.
const V kIDR = {0, 0, 0, 2, 0x65, 0x88};
const V kP = {0, 0, 0, 2, 0x41, 0x9A};

// Fragments as (track id, sequence number).
std::vector<std::pair<uint32_t, uint32_t>> Fragments(const std::vector<core::Chunk>& chunks) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& c : chunks) {
    V b;
    c.AppendTo(b);
    auto tfhd = Find(b, "moof/traf/tfhd");
    auto mfhd = Find(b, "moof/mfhd");
    // Both ids sit at byte 12, after the 8-byte header and 4 bytes of version and flags. A chunk
    // with no moof, such as the initialisation segment, is left out of the list.
    if (tfhd && mfhd) out.emplace_back(BE32(b, tfhd->at + 12), BE32(b, mfhd->at + 12));
  }
  return out;
}

TEST(Consumer, StartsAtTheFirstKeyFrame) {
  Consumer cons;
  Track video = NewTrack("video", "H264", 90000);
  Track audio = NewTrack("audio", "MPEG4-GENERIC", 48000, 2, core::kPayloadTypeRaw, "config=1190");
  ASSERT_TRUE(cons.AddTrack(video.media, nullptr, video.receiver).ok());
  ASSERT_TRUE(cons.AddTrack(audio.media, nullptr, audio.receiver).ok());
  // Neither packet may come out: the P frame has no key frame to build on, and the audio has to
  // wait for the video's start.
  Push(audio, 0, {1, 2, 3});
  Push(video, 0, kP);
  std::vector<core::Chunk> out;
  ASSERT_TRUE(cons.Take(out));
  ASSERT_EQ(out.size(), 1u);  // the initialisation segment only
  V init;
  out[0].AppendTo(init);
  EXPECT_EQ(testing::TopTypes(init), (std::vector<std::string>{"ftyp", "moov"}));
  out.clear();
  Push(video, 3000, kIDR);
  Push(audio, 1024, {4, 5, 6});
  Push(video, 6000, kP);
  ASSERT_TRUE(cons.Take(out));
  // The dropped packets used up no sequence numbers, so the key frame is number 1. Both video
  // fragments precede the audio one, although the audio was pushed between them.
  EXPECT_EQ(Fragments(out), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(ContentType(cons.TrackCodecs()), "video/mp4; codecs=\"avc1.640029,mp4a.40.2\"");
  ASSERT_TRUE(cons.Stop().ok());
  out.clear();
  // False means the output has ended. A Take that merely finds nothing to write still returns
  // true, as the next test relies on.
  EXPECT_FALSE(cons.Take(out));
}

TEST(Consumer, WakesAgainAfterDroppingFramesBeforeTheKeyFrame) {
  // A client that joins between key frames: the writer takes frames it drops, writes nothing,
  // and must still be woken for the key frame that follows.
  for (bool keyframe_consumer : {false, true}) {
    SCOPED_TRACE(keyframe_consumer);
    std::shared_ptr<core::Output> out;
    std::shared_ptr<core::Consumer> cons;
    // The two pointers are views of one object: SetReady and Take are called through Output,
    // AddTrack and Stop through Consumer.
    if (keyframe_consumer) {
      auto k = std::make_shared<Keyframe>();
      out = k;
      cons = k;
    } else {
      auto c = std::make_shared<Consumer>();
      out = c;
      cons = c;
    }
    Track video = NewTrack("video", "H264", 90000);
    ASSERT_TRUE(cons->AddTrack(video.media, nullptr, video.receiver).ok());
    int woken = 0;
    out->SetReady([&] { ++woken; });
    std::vector<core::Chunk> chunks;
    // Takes whatever is due at the start, so that the chunks counted below come from the pushed
    // frames alone.
    ASSERT_TRUE(out->Take(chunks));
    chunks.clear();
    Push(video, 0, kP);
    ASSERT_TRUE(out->Take(chunks));
    EXPECT_TRUE(chunks.empty());
    // Counted after the Take that dropped the P frame. If that Take failed to arm the wake-up
    // again because it wrote nothing, the count would stay the same and the key frame would sit
    // unsent.
    const int before = woken;
    Push(video, 3000, kIDR);
    EXPECT_GT(woken, before);
    ASSERT_TRUE(out->Take(chunks));
    EXPECT_EQ(chunks.size(), 1u);
    (void)cons->Stop();
  }
}

TEST(Consumer, AudioOnlyStartsAtOnce) {
  Consumer cons;
  Track audio = NewTrack("audio", "MPEG4-GENERIC", 44100, 1);
  ASSERT_TRUE(cons.AddTrack(audio.media, nullptr, audio.receiver).ok());
  Push(audio, 0, {1});
  Push(audio, 7, {2});
  std::vector<core::Chunk> out;
  ASSERT_TRUE(cons.Take(out));
  // The initialisation segment and one fragment per packet; without a video track there is no key
  // frame to wait for.
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 1; i < out.size(); ++i) {
    V b;
    out[i].AppendTo(b);
    auto tfhd = Find(b, "moof/traf/tfhd");
    ASSERT_TRUE(tfhd);
    // Byte 16 of tfhd is the default sample duration. It is 1024, the length of an AAC frame,
    // although the timestamps are only 7 apart.
    EXPECT_EQ(BE32(b, tfhd->at + 16), 1024u);
  }
}

TEST(Consumer, TracksItTakesAndRefuses) {
  struct Case {
    const char* name;
    const char* codec;
    uint32_t rate;
    uint8_t channels;
    const char* error;  // empty: taken
    const char* muxed;  // the codec as written, "NAME/rate/channels"
  };
  // Stereo L16 is written as one channel at twice the rate: 2 x 48000 gives FLAC/96000/1. The same
  // sum for 44100 gives 88200, and that input is refused.
  const Case cases[] = {
      {"stereo_l16", "L16", 48000, 2, "", "FLAC/96000/1"},
      {"mono_pcma", "PCMA", 8000, 1, "", "FLAC/8000/1"},
      {"stereo_l16_44k", "L16", 44100, 2, "mp4: unsupported codec: L16/44100/2", ""},
      {"flac_input", "FLAC", 48000, 1, "mp4: unsupported codec: FLAC/48000/1", ""},
      {"opus", "OPUS", 48000, 2, "", "OPUS/48000/2"},
      {"vp8", "VP8", 90000, 0, "mp4: unsupported codec: VP8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Consumer cons;
    Track t = NewTrack("audio", c.codec, c.rate, c.channels);
    Status s = cons.AddTrack(t.media, nullptr, t.receiver);
    if (*c.error) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.error);
      // A refused track must leave no sender behind on the consumer.
      EXPECT_TRUE(cons.GetSenders().empty());
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_EQ(cons.TrackCodecs().size(), 1u);
    EXPECT_EQ(cons.TrackCodecs()[0]->String(), c.muxed);
    EXPECT_EQ(t.receiver->codec()->Name, c.codec);  // the producer's record is left alone
  }
}

TEST(Consumer, PcmBecomesFlacFrames) {
  Consumer cons;
  Track t = NewTrack("audio", "PCMA", 8000, 1, 8);
  ASSERT_TRUE(cons.AddTrack(t.media, nullptr, t.receiver).ok());
  // 160 one-byte samples at 8000 Hz are 20 ms of sound, and this single packet is enough to give a
  // fragment.
  Push(t, 0, V(160, 0xD5), 2);
  std::vector<core::Chunk> out;
  ASSERT_TRUE(cons.Take(out));
  ASSERT_EQ(out.size(), 2u);
  V init, frag;
  out[0].AppendTo(init);
  out[1].AppendTo(frag);
  EXPECT_TRUE(Find(init, "moov/trak/mdia/minf/stbl/stsd/fLaC"));
  auto mdat = Find(frag, "mdat");
  ASSERT_TRUE(mdat);
  EXPECT_EQ(frag[mdat->at + 8], 0xFF);  // a FLAC frame's sync code
  // The sync code is 14 bits long, so it ends inside this byte: 0xF9 is 111110, a reserved 0, then
  // a 1 for variable block size.
  EXPECT_EQ(frag[mdat->at + 9], 0xF9);
}

TEST(Consumer, RotationAndScaleReachTheSegment) {
  Consumer cons;
  cons.Rotate = 90;
  cons.ScaleX = 4;
  cons.ScaleY = 3;
  Track video = NewTrack("video", "H264", 90000);
  ASSERT_TRUE(cons.AddTrack(video.media, nullptr, video.receiver).ok());
  std::vector<core::Chunk> out;
  ASSERT_TRUE(cons.Take(out));
  ASSERT_EQ(out.size(), 1u);
  V init;
  out[0].AppendTo(init);
  auto tkhd = Find(init, "moov/trak/tkhd");
  auto pasp = Find(init, "moov/trak/mdia/minf/stbl/stsd/avc1");
  ASSERT_TRUE(tkhd && pasp);
  // The matrix starts at byte 48 of tkhd, so this is its second value, which a turn of 90 degrees
  // sets to 1.0 in 16.16 form.
  EXPECT_EQ(BE32(init, tkhd->at + 52), 0x10000u);
  // The box found is the whole avc1 entry. Its last child is pasp, whose final 8 bytes are the
  // horizontal and the vertical spacing.
  const size_t at = pasp->at + pasp->size - 8;
  EXPECT_EQ(BE32(init, at), 4u);
  EXPECT_EQ(BE32(init, at + 4), 3u);
}

TEST(Consumer, BadAudioConfigEndsTheOutput) {
  Consumer cons;
  Track audio = NewTrack("audio", "MPEG4-GENERIC", 48000, 2, core::kPayloadTypeRaw, "config=xyz");
  ASSERT_TRUE(cons.AddTrack(audio.media, nullptr, audio.receiver).ok());
  std::vector<core::Chunk> out;
  // The value after config= is not hexadecimal. AddTrack still accepts the track; the failure
  // shows only when Take has to produce the initialisation segment, and then nothing is written.
  EXPECT_FALSE(cons.Take(out));
  EXPECT_TRUE(out.empty());
  Keyframe key;
  Track video = NewTrack("video", "H264", 90000);
  EXPECT_TRUE(key.AddTrack(video.media, nullptr, video.receiver).ok());
  Track vp8 = NewTrack("video", "VP8", 90000);
  Keyframe other;
  EXPECT_FALSE(other.AddTrack(vp8.media, nullptr, vp8.receiver).ok());
}

TEST(Keyframe, EachKeyFrameIsAWholeMovie) {
  Keyframe cons;
  Track video = NewTrack("video", "H264", 90000);
  ASSERT_TRUE(cons.AddTrack(video.media, nullptr, video.receiver).ok());
  Push(video, 0, kP);
  Push(video, 3000, kIDR);
  Push(video, 6000, kP);
  Push(video, 9000, kIDR);
  std::vector<core::Chunk> out;
  ASSERT_TRUE(cons.Take(out));
  // Four frames went in and two were key frames. There is no separate initialisation chunk,
  // because each chunk carries its own ftyp and moov.
  ASSERT_EQ(out.size(), 2u);
  for (const auto& c : out) {
    V b;
    c.AppendTo(b);
    EXPECT_EQ(testing::TopTypes(b), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
  }
}

}  // namespace
}  // namespace vidaro::mp4
