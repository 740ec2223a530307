#include "relay/pkg/rtsp/packet_writer.h"

#include <gtest/gtest.h>

namespace vidaro::rtsp {
namespace {

struct Sink {
  std::vector<std::vector<uint8_t>> writes;
  bool fail = false;
  InterleavedWriter::FlushFunc Func() {
    return [this](FramedList& frames) -> Status {
      if (fail) return Error("broken pipe");
      AppendFramed(frames, writes.emplace_back());
      return {};
    };
  }
};

core::PacketPtr Rtp(size_t n, bool marker, uint16_t seq = 7) {
  auto p = std::make_shared<core::Packet>();
  p->Marker = marker;
  p->PayloadType = 33;  // replaced by the writer's own
  p->SequenceNumber = seq;
  p->Timestamp = 0x01020304;
  p->SSRC = 0x0A0B0C0D;
  p->CSRC = {1, 2};  // not sent on
  p->Payload.assign(n, 0xEE);
  return p;
}

TEST(InterleavedWriter, FramesOnePacket) {
  Sink sink;
  std::atomic<int64_t> sent{0};
  InterleavedWriter w(true, 2, 96, sink.Func(), &sent);
  w.Write(Rtp(3, true), true);
  ASSERT_EQ(sink.writes.size(), 1u);
  const std::vector<uint8_t> want = {'$', 2, 0, 15, 0x80, 0x80 | 96, 0, 7, 1, 2, 3, 4,
                                     0x0A, 0x0B, 0x0C, 0x0D, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(sink.writes[0], want);
  EXPECT_EQ(sent, 19);
}

TEST(InterleavedWriter, FlushRules) {
  struct Case {
    const char* name;
    bool video;
    bool marker;
    bool play_ok;
    size_t writes_after_one;
  };
  const Case kCases[] = {
      {"video_without_marker_waits", true, false, true, 0},
      {"video_marker_flushes", true, true, true, 1},
      {"audio_always_flushes", false, false, true, 1},
      {"nothing_before_play", false, true, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    InterleavedWriter w(c.video, 0, 96, sink.Func());
    w.Write(Rtp(100, c.marker), c.play_ok);
    EXPECT_EQ(sink.writes.size(), c.writes_after_one);
  }
}

TEST(InterleavedWriter, GrowsToOneMebibyteThenFlushes) {
  Sink sink;
  InterleavedWriter w(true, 0, 96, sink.Func());
  size_t total = 0;
  while (sink.writes.empty()) {
    w.Write(Rtp(60000, true), false);
    total += 60016;
    ASSERT_LT(total, 2u * 1048576);
  }
  EXPECT_EQ(w.capacity(), InterleavedWriter::kMaxBuffer);
  EXPECT_LE(sink.writes[0].size(), InterleavedWriter::kMaxBuffer);
  EXPECT_GT(sink.writes[0].size(), InterleavedWriter::kMaxBuffer - 60016);
  EXPECT_EQ(w.dropped(), 0);
}

TEST(InterleavedWriter, DropsWhatCannotBeFramed) {
  Sink sink;
  InterleavedWriter w(false, 0, 8, sink.Func());
  w.Write(Rtp(InterleavedWriter::kMaxPayload + 1, true), true);
  EXPECT_EQ(w.dropped(), 1);
  EXPECT_TRUE(sink.writes.empty());
  // A long audio frame in the small audio buffer is kept, not lost.
  w.Write(Rtp(InterleavedWriter::kMaxPayload, true), true);
  EXPECT_EQ(w.dropped(), 1);
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0].size(), InterleavedWriter::kMaxPayload + 16);
  EXPECT_EQ(sink.writes[0][2], 0xFF);
  EXPECT_EQ(sink.writes[0][3], 0xFF);
}

TEST(InterleavedWriter, FailedFlushIsDiscardedAndNotCounted) {
  Sink sink;
  std::atomic<int64_t> sent{0};
  InterleavedWriter w(false, 0, 8, sink.Func(), &sent);
  sink.fail = true;
  w.Write(Rtp(10, true), true);
  EXPECT_EQ(w.used(), 0u);
  EXPECT_EQ(sent, 0);
  sink.fail = false;
  w.Write(Rtp(10, true), true);
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0].size(), 26u);
  EXPECT_EQ(sent, 26);
}

}  // namespace
}  // namespace vidaro::rtsp
