// Local tracks bound to a write stream, and the remote track's bounded queue.
#include "relay/pkg/rtc/pc/track.h"

#include <gtest/gtest.h>

#include <thread>

namespace vidaro::rtc {
namespace {

using namespace std::chrono_literals;

// Keeps headers and drops payloads. Both writes report success, so an error seen by a test comes
// from the track and not from the stream.
struct Recorder : RtpWriteStream {
  std::vector<rtp::Header> headers;
  tiltara::Status WriteRtp(const rtp::Header& h, std::span<const uint8_t>) override {
    headers.push_back(h);
    return {};
  }
  tiltara::Status Write(std::span<const uint8_t>) override { return {}; }
};

// Builds 13 bytes: 0x80 is RTP version 2, and 0xE0 is the marker bit plus payload type 96. The
// sequence follows high byte first, then timestamp 9, SSRC 1 and one payload byte.
std::vector<uint8_t> Packet(uint16_t seq) {
  return {
      0x80, 0xE0, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 9, 0, 0, 0,
      1,    0xAA};
}

TEST(StaticRtpTrack, BindsToItsNegotiatedCodec) {
  const CodecParameters h264{
      "video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", 0, {}};
  StaticRtpTrack track(h264, "v", "s", MediaKind::kVideo);
  auto rec = std::make_shared<Recorder>();
  ASSERT_TRUE(track.WriteRtp(Packet(1)).ok());  // unbound: dropped, no error
  TrackBindContext ctx{"v", 0x1234, {{"video/VP8", 90000, 0, "", 96, {}}}, rec};
  EXPECT_FALSE(track.Bind(ctx).ok());
  // Only the level part of the profile differs, 1f against 34, and that does not stop the match.
  // The payload type then comes from this entry, 102.
  ctx.codecs.push_back(
      {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e034", 102, {}});
  auto bound = track.Bind(ctx);
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(bound->payload_type, 102);
  ASSERT_TRUE(track.WriteRtp(Packet(7)).ok());
  ASSERT_EQ(rec->headers.size(), 1u);
  // The packet went in with SSRC 1 and payload type 96. Both are replaced by the binding's values,
  // while sequence and marker pass through.
  EXPECT_EQ(rec->headers[0].ssrc, 0x1234u);
  EXPECT_EQ(rec->headers[0].payload_type, 102);
  EXPECT_EQ(rec->headers[0].sequence, 7);
  EXPECT_TRUE(rec->headers[0].marker);
  // Two bytes cannot hold the 12-byte RTP header, and that is an error, unlike a packet dropped
  // for want of a binding.
  EXPECT_FALSE(track.WriteRtp(std::vector<uint8_t>{0x80, 1}).ok());
  ASSERT_TRUE(track.Unbind(ctx).ok());
  // A peer that answers H.264 without its profile still gets our stream.
  TrackBindContext plain{"v", 1, {{"video/H264", 90000, 0, "packetization-mode=1", 96, {}}}, rec};
  auto fallback = track.Bind(plain);
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->payload_type, 96);
  ASSERT_TRUE(track.Unbind(plain).ok());
  ASSERT_TRUE(track.WriteRtp(Packet(8)).ok());
  EXPECT_EQ(rec->headers.size(), 1u);
}

TEST(RemoteTrack, QueueReadsAndEnds) {
  RemoteTrack t(MediaKind::kAudio, 5, {"audio/opus", 48000, 2, "", 111, {}}, "a", "s");
  // Three more than fit: 0, 1 and 2 are pushed out, so the first Read returns sequence 3.
  for (uint16_t i = 0; i < RemoteTrack::kMaxQueued + 3; ++i) t.Push(Packet(i));
  EXPECT_EQ(t.dropped(), 3u);  // the oldest gave way
  std::vector<uint8_t> buf(1472);
  auto n = t.Read(buf, 1s);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, Packet(3).size());
  EXPECT_EQ(buf[3], 3);
  std::vector<uint8_t> small(4);
  ASSERT_TRUE(t.Read(small, 1s).ok());  // cut to the buffer, never past it
  // The rest go to a handler, queue first.
  size_t handled = 0;
  // The two reads above took two packets, the cut one included. The remainder is delivered inside
  // this call, so the count can be checked at once.
  t.OnPacket([&](std::span<const uint8_t>) { ++handled; });
  EXPECT_EQ(handled, RemoteTrack::kMaxQueued - 2);
  t.Push(Packet(1));
  EXPECT_EQ(handled, RemoteTrack::kMaxQueued - 1);

  RemoteTrack idle(MediaKind::kVideo, 6, {}, "", "");
  auto timeout = idle.Read(buf, 10ms);
  ASSERT_FALSE(timeout.ok());
  EXPECT_EQ(timeout.error().kind(), tiltara::ErrorKind::kTimeout);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    idle.Close();
  });
  auto closed = idle.Read(buf, 10s);  // woken by Close, not by the bound
  closer.join();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind(), tiltara::ErrorKind::kClosed);
}

}  // namespace
}  // namespace vidaro::rtc
