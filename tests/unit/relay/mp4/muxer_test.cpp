// The muxer's segments and fragments, the request helpers and the segment patches.
#include <gtest/gtest.h>

#include "boxes.h"
#include "relay/pkg/mp4/iso.h"
#include "relay/pkg/mp4/mp4.h"

namespace vidaro::mp4 {
namespace {

using testing::BE32;
using testing::Find;
using V = std::vector<uint8_t>;

// Builds codecs and frames by hand, runs them through Muxer and reads the resulting boxes back.
// AddTrack fixes the track order, GetInit describes the tracks, and GetPayload turns a frame into
// a fragment, drawing on the muxer's running sequence number and its per-track time. Other tests
// cover SampleFlags, the parsing of queries and codec lists, the MIME strings, and the patches
// that edit a finished initialisation segment in place. NewCodec makes a separate codec on each
// call, with the raw payload type.
core::CodecPtr NewCodec(const char* name, uint32_t rate, std::string fmtp = {},
                        uint8_t channels = 0) {
  auto c = std::make_shared<core::Codec>();
  c->Name = name;
  c->ClockRate = rate;
  c->FmtpLine = std::move(fmtp);
  c->Channels = channels;
  c->PayloadType = core::kPayloadTypeRaw;
  return c;
}

// The default payload is a single IDR unit of one byte behind its length, 5 bytes in all, which is
// the sample size the duration test expects.
core::Packet Frame(uint32_t ts, V payload = {0, 0, 0, 1, 0x65}) {
  core::Packet p;
  p.Version = 0;
  p.Timestamp = ts;
  p.Payload = std::move(payload);
  return p;
}

struct Fragment {
  uint32_t seq, track, duration, size, flags;
  uint64_t time;
};

// Turns a fragment's boxes into numbers, so that the tests can compare fields instead of offsets.
Fragment Read(const V& b) {
  auto mfhd = Find(b, "moof/mfhd");
  auto tfhd = Find(b, "moof/traf/tfhd");
  auto tfdt = Find(b, "moof/traf/tfdt");
  EXPECT_TRUE(mfhd && tfhd && tfdt);
  // ASSERT macros cannot be used in a function that returns a value. The EXPECT above records the
  // failure, and this return keeps the empty optionals from being read.
  if (!mfhd || !tfhd || !tfdt) return {};
  // After 8 bytes of header and 4 of version and flags, tfhd holds the track id, duration, size
  // and flags in turn. The time in tfdt is 64 bits wide and is joined from two halves.
  return {BE32(b, mfhd->at + 12), BE32(b, tfhd->at + 12), BE32(b, tfhd->at + 16),
          BE32(b, tfhd->at + 20), BE32(b, tfhd->at + 24),
          uint64_t{BE32(b, tfdt->at + 12)} << 32 | BE32(b, tfdt->at + 16)};
}

TEST(Muxer, InitSegmentOfEveryTrack) {
  Muxer m;
  m.AddTrack(NewCodec("H264", 90000));
  m.AddTrack(NewCodec("MPEG4-GENERIC", 48000, "streamtype=5;config=1190;", 2));
  m.AddTrack(NewCodec("VP9", 90000));  // no trak, but its track id is used up
  m.AddTrack(NewCodec("FLAC", 16000));
  auto init = m.GetInit();
  ASSERT_TRUE(init.ok()) << init.error().text();
  EXPECT_EQ(testing::TopTypes(*init), (std::vector<std::string>{"ftyp", "moov"}));
  // No parameter sets: the default 128 x 96 picture.
  auto tkhd = Find(*init, "moov/trak/tkhd");
  ASSERT_TRUE(tkhd);
  EXPECT_EQ(BE32(*init, tkhd->at + 84), 128u << 16);
  // The size appears twice in different forms: 16.16 fixed point here in tkhd, and plain 16-bit
  // width and height in the avc1 entry below.
  EXPECT_EQ(BE32(*init, tkhd->at + 88), 96u << 16);
  auto avc1 = Find(*init, "moov/trak/mdia/minf/stbl/stsd/avc1");
  ASSERT_TRUE(avc1);
  EXPECT_EQ(BE32(*init, avc1->at + 32), (128u << 16) | 96u);
  auto mvex = Find(*init, "moov/mvex");
  ASSERT_TRUE(mvex);
  // Four trex boxes of 32 bytes, although only three tracks have a trak: the VP9 track is still
  // listed here. That keeps track ids equal to the AddTrack index plus one.
  EXPECT_EQ(mvex->size, 8u + 4 * 32);
  EXPECT_EQ(BE32(*init, mvex->at + 8 + 3 * 32 + 12), 4u);  // the last trex: track 4

  Muxer bad;
  bad.AddTrack(NewCodec("MPEG4-GENERIC", 48000, "config=11zz"));
  // A configuration that is not hexadecimal makes GetInit return an error; AddTrack itself reports
  // nothing.
  EXPECT_FALSE(bad.GetInit().ok());
}

// An SPS whose crop leaves no picture (16x16, crop 8 across) is not believed: the track
// gets the default size, as a video track.
TEST(Muxer, RefusedPictureSizeGivesTheDefault) {
  Muxer m;
  m.AddTrack(NewCodec("H264", 90000,
                      "packetization-mode=1;sprop-parameter-sets=Z0LAHtp+J0A=,aM48gA=="));
  auto init = m.GetInit();
  ASSERT_TRUE(init.ok());
  auto tkhd = Find(*init, "moov/trak/tkhd");
  ASSERT_TRUE(tkhd);
  // A refused parameter set falls back to 1920 x 1080, not to the 128 x 96 of a track that has no
  // parameter sets.
  EXPECT_EQ(BE32(*init, tkhd->at + 84), 1920u << 16);
  EXPECT_EQ(BE32(*init, tkhd->at + 88), 1080u << 16);
}

TEST(Muxer, Durations) {
  struct Step {
    uint32_t ts;
    uint32_t duration;
    uint64_t time;
  };
  struct Case {
    const char* name;
    const char* codec;
    uint32_t rate;
    std::vector<Step> steps;
  };
  // A duration is the gap since the previous timestamp, which starts at 0. A zero gap, or one of
  // more than a second, becomes rate / 1000 + 1 ticks: 91 at 90000 and 9 at 8000. After a zero gap
  // the extra is taken back from the next frame, 3000 - 91 = 2909, so the time returns to 9000.
  // After the long gap nothing is taken back. AAC frames count 1024 whatever their timestamps say.
  const Case cases[] = {
      {"first_after_a_second", "H264", 90000, {{180000, 91, 0}, {183000, 3000, 91}}},
      {"same_time_twice",
       "H264",
       90000,
       {{3000, 3000, 0}, {6000, 3000, 3000}, {6000, 91, 6000}, {9000, 2909, 6091}}},
      // A source that restarts its clock: no wrapped duration, the last pace goes on.
      {"clock_restarts",
       "H264",
       90000,
       {{3000, 3000, 0}, {6000, 3000, 3000}, {1000, 3000, 6000}, {4000, 3000, 9000}}},
      {"aac_frames", "MPEG4-GENERIC", 48000, {{999999, 1024, 0}, {5, 1024, 1024}}},
      {"pcm", "FLAC", 8000, {{0, 9, 0}, {1024, 1015, 9}, {2048, 1024, 1024}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Muxer m;
    m.AddTrack(NewCodec(c.codec, c.rate, "config=1190"));
    uint32_t seq = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.ts);
      // No GetInit is needed before GetPayload. The time read back is the sum of the earlier
      // durations, so it starts at 0 even when the first timestamp is 180000.
      const Fragment f = Read(m.GetPayload(0, Frame(s.ts)));
      EXPECT_EQ(f.seq, ++seq);
      EXPECT_EQ(f.track, 1u);
      EXPECT_EQ(f.duration, s.duration);
      EXPECT_EQ(f.time, s.time);
      EXPECT_EQ(f.size, 5u);
    }
  }
}

TEST(Muxer, SequenceIsSharedAndCompositionOffsetIsWritten) {
  Muxer m;
  m.AddTrack(NewCodec("H264", 90000));
  m.AddTrack(NewCodec("OPUS", 48000));
  // GetPayload takes a track index from 0, while the ids written in the boxes start at 1. The
  // audio fragment takes number 1, so the video fragment after it gets 2.
  EXPECT_EQ(Read(m.GetPayload(1, Frame(0))).seq, 1u);
  core::Packet p = Frame(3000);
  // The packet's ExtensionProfile field carries the composition offset. A nonzero value makes the
  // moof 104 bytes long, with the offset in its last four.
  p.ExtensionProfile = 1500;
  const V b = m.GetPayload(0, p);
  const Fragment f = Read(b);
  EXPECT_EQ(f.seq, 2u);
  EXPECT_EQ(f.track, 1u);
  EXPECT_EQ(BE32(b, 0), 104u);
  EXPECT_EQ(BE32(b, 100), 1500u);
  EXPECT_TRUE(m.GetPayload(2, p).empty());  // no such track
  // Reset takes the shared sequence back to its start but keeps the tracks, since index 1 can
  // still be written.
  m.Reset();
  EXPECT_EQ(Read(m.GetPayload(1, Frame(0))).seq, 1u);
}

TEST(Muxer, SampleFlagsNeverReadPastThePayload) {
  struct Case {
    const char* name;
    const char* codec;
    V avcc;
    uint32_t flags;
  };
  // The walk reads a four-byte length and then the type byte, and must check that both lie inside
  // the payload. In remainder_of_four the second length is whole but no type byte follows. In
  // huge_length, 4 + 0xFFFFFFFF would wrap to 3 in 32 bits and lead back into the payload. H265
  // keeps its type in bits 1 to 6, hence the shifts: 19 is an IDR and 21 a CRA picture, both key
  // frames.
  const Case cases[] = {
      {"idr", "H264", {0, 0, 0, 1, 0x65}, iso::kSampleIsKey},
      {"p", "H264", {0, 0, 0, 1, 0x41}, iso::kSampleIsNotKey},
      {"sps_then_idr", "H264", {0, 0, 0, 2, 0x67, 0, 0, 0, 0, 1, 0x65}, iso::kSampleIsKey},
      {"sei_last", "H264", {0, 0, 0, 1, 0x06}, iso::kSampleIsNotKey},
      {"empty", "H264", {}, iso::kSampleIsNotKey},
      {"four_bytes", "H264", {0, 0, 0, 1}, iso::kSampleIsNotKey},
      {"remainder_of_four", "H264", {0, 0, 0, 1, 0x06, 0, 0, 0, 9}, iso::kSampleIsNotKey},
      {"length_past_end", "H264", {0, 0, 0, 9, 0x06, 0x65}, iso::kSampleIsNotKey},
      {"huge_length", "H264", {0xFF, 0xFF, 0xFF, 0xFF, 0x06, 0, 0, 0, 1, 0x65},
       iso::kSampleIsNotKey},
      {"h265_idr", "H265", {0, 0, 0, 2, 19 << 1, 1}, iso::kSampleIsKey},
      {"h265_cra_after_vps", "H265", {0, 0, 0, 2, 32 << 1, 1, 0, 0, 0, 2, 21 << 1, 1},
       iso::kSampleIsKey},
      {"h265_trail", "H265", {0, 0, 0, 2, 1 << 1, 1}, iso::kSampleIsNotKey},
      {"audio", "OPUS", {}, iso::kSampleIsKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SampleFlags(c.codec, c.avcc), c.flags);
  }
}

// Flattens the medias to text, so that one comparison checks kinds, codec order and directions
// together.
std::string Names(const core::Medias& medias) {
  std::string s;
  for (const auto& m : medias) {
    s += m->Kind + ":";
    for (const auto& c : m->Codecs) s += c->Name + ",";
    s += m->Direction + ";";
  }
  return s;
}

// The patches find their boxes by the box tree: the same bytes inside an audio
// configuration or a parameter set are left alone.
TEST(Patch, BoxesFoundByTheirPlace) {
  // "vide" inside an AAC configuration of the first track; "pasp" inside the SPS.
  const std::string aac = "streamtype=5;config=119076696465;";
  const std::string h264 =
      "packetization-mode=1;sprop-parameter-sets=Z0IAHnBhc3A=,aM48gA==";  // 67 42 00 1E "pasp"
  struct Case {
    const char* name;
    std::vector<core::CodecPtr> tracks;
    bool has_video;
  };
  const Case cases[] = {
      {"audio_config_first",
       {NewCodec("MPEG4-GENERIC", 48000, aac, 2), NewCodec("H264", 90000, h264)},
       true},
      {"audio_only", {NewCodec("MPEG4-GENERIC", 48000, aac, 2)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Muxer m;
    for (const auto& t : c.tracks) m.AddTrack(t);
    auto init = m.GetInit();
    ASSERT_TRUE(init.ok());
    const V plain = *init;
    V b = plain;
    // The return value tells whether a video track was found to patch; with audio alone the bytes
    // must stay as they were.
    EXPECT_EQ(PatchVideoRotate(b, 90), c.has_video);
    EXPECT_EQ(PatchVideoScale(b, 4, 3), c.has_video);
    if (!c.has_video) {
      EXPECT_EQ(b, plain);
      continue;
    }
    // Only the video tkhd matrix and the video entry's pasp differ.
    auto moov = Find(plain, "moov");
    ASSERT_TRUE(moov);
    auto audio = Find(plain, "trak", moov->at + 8, moov->at + moov->size);
    ASSERT_TRUE(audio);
    // Find stops at the first match, so the search for the video track has to begin where the
    // audio trak ends.
    auto tkhd = Find(plain, "trak/tkhd", audio->at + audio->size, moov->at + moov->size);
    auto pasp = Find(plain, "trak/mdia/minf/stbl/stsd/avc1", audio->at + audio->size,
                     moov->at + moov->size);
    ASSERT_TRUE(tkhd && pasp);
    const size_t pasp_at = pasp->at + pasp->size - 16;  // pasp is the entry's last box
    ASSERT_EQ(std::string(b.begin() + pasp_at + 4, b.begin() + pasp_at + 8), "pasp");
    // Listing the differing offsets proves more than checking the patched fields: a stray write
    // elsewhere in the segment would show up as an extra entry.
    std::vector<size_t> changed;
    for (size_t i = 0; i < b.size(); ++i) {
      if (b[i] != plain[i]) changed.push_back(i);
    }
    // The matrix follows 48 bytes of tkhd. It is stored in rows of three four-byte values, so c
    // and d start at 12 and 16, after the third value of the first row.
    const size_t matrix = tkhd->at + 48;
    // a 1 -> 0, b 0 -> 1, c 0 -> -1, d 1 -> 0 (integer halves); spacing 1, 1 -> 4, 3.
    EXPECT_EQ(changed, (std::vector<size_t>{matrix + 1, matrix + 5, matrix + 12, matrix + 13,
                                            matrix + 17, pasp_at + 11, pasp_at + 15}));
  }
}

TEST(Request, MediasFromQueriesAndCodecLists) {
  struct Case {
    Query query;
    std::string want;
  };
  // Asking for flac adds the PCM codecs that can be turned into FLAC, not FLAC itself, which the
  // consumer refuses as input.
  const Case queries[] = {
      {{{"mp4", {""}}}, "video:H264,H265,sendonly;audio:MPEG4-GENERIC,sendonly;"},
      {{{"mp4", {"flac"}}},
       "video:H264,H265,sendonly;audio:MPEG4-GENERIC,PCMA,PCMU,L16,PCML,sendonly;"},
      {{{"mp4", {"all"}}},
       "video:H264,H265,sendonly;audio:MPEG4-GENERIC,PCMA,PCMU,L16,PCML,OPUS,MPA,sendonly;"},
      {{{"video", {"h264"}}}, "video:H264,sendonly;"},
  };
  for (const auto& c : queries) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Names(ParseQuery(c.query)), c.want);
  }
  struct List {
    const char* list;
    bool audio;
    std::string want;
  };
  // The order of codecs within a media follows the list, so hvc1 before avc1 gives H265 first.
  // With audio off, the audio names are skipped, and a list with no known name gives no medias at
  // all.
  const List lists[] = {
      {"avc1.640029,opus", true, "video:H264,sendonly;audio:OPUS,sendonly;"},
      {"avc1.640029,opus", false, "video:H264,sendonly;"},
      {"avc1.64002A,avc1.640033", true, ""},  // other profiles: the defaults apply
      {"hvc1.1.6.L153.B0,avc1.640029,mp4a.40.2,flac", true,
       "video:H265,H264,sendonly;audio:MPEG4-GENERIC,PCMA,PCMU,L16,PCML,sendonly;"},
      {"mp4a.40.2", true, "audio:MPEG4-GENERIC,sendonly;"},
      {"", true, ""},
      {",,", true, ""},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(Names(ParseCodecs(c.list, c.audio)), c.want);
  }
}

TEST(Request, MimeCodecs) {
  EXPECT_EQ(MimeCodecs({NewCodec("H264", 90000), NewCodec("MPEG4-GENERIC", 48000)}),
            "avc1.640029,mp4a.40.2");
  // FLAC and PCMA are both written as flac, and the name appears once: five codecs give four
  // entries.
  EXPECT_EQ(ContentType({NewCodec("H265", 90000), NewCodec("FLAC", 8000), NewCodec("PCMA", 8000),
                         NewCodec("OPUS", 48000), NewCodec("MPA", 90000)}),
            "video/mp4; codecs=\"hvc1.1.6.L153.B0,flac,opus,mp4a.6B\"");
  EXPECT_EQ(ContentType({}), "video/mp4; codecs=\"\"");
}

TEST(Patch, RotationAndPixelAspect) {
  Muxer m;
  m.AddTrack(NewCodec("MPEG4-GENERIC", 48000));
  m.AddTrack(NewCodec("H264", 90000));
  auto init = m.GetInit();
  ASSERT_TRUE(init.ok());
  const V plain = *init;
  // The video track is the second trak.
  auto moov = Find(plain, "moov");
  ASSERT_TRUE(moov);
  auto first = Find(plain, "trak", moov->at + 8, moov->at + moov->size);
  ASSERT_TRUE(first);
  auto tkhd = Find(plain, "trak/tkhd", first->at + first->size, moov->at + moov->size);
  ASSERT_TRUE(tkhd);
  const size_t matrix = tkhd->at + 48;
  struct Case {
    int degrees;
    bool changed;
    uint32_t a, b, c, d;
  };
  // Values are 16.16 fixed point, so 0xFFFF0000 is -1. A turn of 0 counts as a change and writes
  // the upright matrix, whereas 45 is refused and leaves the segment untouched.
  for (const Case& c : {Case{90, true, 0, 0x10000, 0xFFFF0000, 0}, Case{180, true, 0xFFFF0000, 0, 0, 0xFFFF0000},
                        Case{270, true, 0, 0xFFFF0000, 0x10000, 0}, Case{0, true, 0x10000, 0, 0, 0x10000},
                        Case{45, false, 0x10000, 0, 0, 0x10000}}) {
    SCOPED_TRACE(c.degrees);
    // Each angle starts from a fresh copy, so no case sees the matrix left by the one before.
    V b = plain;
    EXPECT_EQ(PatchVideoRotate(b, c.degrees), c.changed);
    EXPECT_EQ(BE32(b, matrix), c.a);
    EXPECT_EQ(BE32(b, matrix + 4), c.b);
    EXPECT_EQ(BE32(b, matrix + 12), c.c);
    EXPECT_EQ(BE32(b, matrix + 16), c.d);
    if (!c.changed) {
      EXPECT_EQ(b, plain);
    }
  }
  V scaled = plain;
  EXPECT_TRUE(PatchVideoScale(scaled, 4, 3));
  const V needle = {'p', 'a', 's', 'p'};
  // This is the offset of the type name, four bytes into the box, so the two spacings follow at +
  // 4 and + 8.
  auto at = static_cast<size_t>(std::search(scaled.begin(), scaled.end(), needle.begin(), needle.end()) -
                                scaled.begin());
  EXPECT_EQ(BE32(scaled, at + 4), 4u);
  EXPECT_EQ(BE32(scaled, at + 8), 3u);

  Muxer audio;
  audio.AddTrack(NewCodec("MPEG4-GENERIC", 48000));
  auto a = audio.GetInit();
  ASSERT_TRUE(a.ok());
  // With no video track both patches report false, so a caller can tell that nothing was applied.
  EXPECT_FALSE(PatchVideoRotate(*a, 90));
  EXPECT_FALSE(PatchVideoScale(*a, 4, 3));
}

}  // namespace
}  // namespace vidaro::mp4
