/*
 * Binds a Track to a recording write stream and reads back the RTP headers and payloads that come
 * out. WriteRTP takes its payload type as an argument, while SSRC and stream come from the
 * TrackBindContext given to Bind. Before Bind and after Unbind a write succeeds without sending,
 * so callers need not know whether a peer is there.
 */
#include "relay/pkg/webrtc/track.h"

#include <gtest/gtest.h>

namespace vidaro::webrtc {
namespace {

struct Recorder : rtc::RtpWriteStream {
  std::vector<rtc::rtp::Header> headers;
  std::vector<std::vector<uint8_t>> payloads;
  tiltara::Status WriteRtp(const rtc::rtp::Header& h, std::span<const uint8_t> payload) override {
    headers.push_back(h);
    // Copied, because the span does not own its bytes and the test reads them after the call has
    // returned.
    payloads.emplace_back(payload.begin(), payload.end());
    return {};
  }
  tiltara::Status Write(std::span<const uint8_t>) override { return {}; }
};

core::Packet Pkt(uint16_t seq, uint32_t ts, bool marker) {
  core::Packet p;
  p.SequenceNumber = seq;
  p.Timestamp = ts;
  p.Marker = marker;
  // Both values differ from what the track must send (0x1234 and 8), so a field passed through
  // unchanged would show.
  p.SSRC = 0xdead;
  p.PayloadType = 33;
  p.Payload = {1, 2, 3};
  return p;
}

TEST(Track, NumbersItsOwnPacketsAndDropsWhileUnbound) {
  Track t("audio");
  EXPECT_EQ(t.ID(), "vidaro-audio");
  EXPECT_EQ(t.StreamID(), "vidaro");
  EXPECT_EQ(t.Kind(), rtc::MediaKind::kAudio);
  EXPECT_TRUE(t.WriteRTP(8, Pkt(500, 1, false)).ok());  // unbound: dropped, no error

  auto rec = std::make_shared<Recorder>();
  rtc::TrackBindContext ctx;
  ctx.ssrc = 0x1234;
  ctx.write_stream = rec;
  ctx.codecs = {{"audio/PCMA", 8000, 0, "", 8, {}}, {"audio/PCMU", 8000, 0, "", 0, {}}};
  auto bound = t.Bind(ctx);
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(bound->mime_type, "audio/PCMA");

  // Input numbers 500 and 77 jump backwards, yet 1 and 2 must come out; the timestamp and marker
  // are taken from the packet.
  ASSERT_TRUE(t.WriteRTP(8, Pkt(500, 1000, false)).ok());
  ASSERT_TRUE(t.WriteRTP(8, Pkt(77, 2000, true)).ok());
  ASSERT_EQ(rec->headers.size(), 2u);
  EXPECT_EQ(rec->headers[0].sequence, 1);
  EXPECT_EQ(rec->headers[1].sequence, 2);
  EXPECT_EQ(rec->headers[1].timestamp, 2000u);
  EXPECT_TRUE(rec->headers[1].marker);
  EXPECT_EQ(rec->headers[0].ssrc, 0x1234u);
  EXPECT_EQ(rec->headers[0].payload_type, 8);
  EXPECT_EQ(rec->payloads[0], (std::vector<uint8_t>{1, 2, 3}));

  ASSERT_TRUE(t.Unbind(ctx).ok());
  EXPECT_TRUE(t.WriteRTP(8, Pkt(1, 1, false)).ok());
  EXPECT_EQ(rec->headers.size(), 2u);

  // No codecs negotiated: zero parameters.
  rtc::TrackBindContext empty;
  auto none = Track("video").Bind(empty);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, rtc::CodecParameters{});
}

TEST(Track, SequenceWraps) {
  Track t("video");
  auto rec = std::make_shared<Recorder>();
  rtc::TrackBindContext ctx;
  ctx.write_stream = rec;
  ASSERT_TRUE(t.Bind(ctx).ok());
  // Numbering starts at 1, so index 65534 carries 65535, the next wraps to 0 and the last is 1.
  for (int i = 0; i < 65537; ++i) ASSERT_TRUE(t.WriteRTP(96, Pkt(0, 0, false)).ok());
  EXPECT_EQ(rec->headers[65534].sequence, 65535);
  EXPECT_EQ(rec->headers[65535].sequence, 0);
  EXPECT_EQ(rec->headers[65536].sequence, 1);
}

}  // namespace
}  // namespace vidaro::webrtc
