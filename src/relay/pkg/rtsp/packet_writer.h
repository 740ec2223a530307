// RTP packets framed for interleaved TCP, held per sender and written together at frame ends.
#ifndef VIDARO_PKG_RTSP_PACKET_WRITER_H_
#define VIDARO_PKG_RTSP_PACKET_WRITER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "relay/core/io.h"
#include "relay/core/packet.h"

namespace vidaro::rtsp {

// One RTP packet framed for the interleaved TCP stream: "$", channel, length and the RTP
// header in `head`, then the packet's payload, which is never copied.
struct Framed {
  std::array<uint8_t, 16> head;
  core::PacketPtr packet;
  size_t size() const { return head.size() + packet->Payload.size(); }
};
using FramedList = std::vector<Framed>;

// The frames' bytes one after the other (for transports that take one buffer).
void AppendFramed(const FramedList& frames, std::vector<uint8_t>& out);

// What one sender holds back: RTP packets framed for the interleaved TCP stream, handed on
// together at each frame end (once the peer plays), or early when 1 MiB is held.
class InterleavedWriter {
 public:
  static constexpr size_t kVideoBuffer = 32768;
  static constexpr size_t kAudioBuffer = 2048;
  static constexpr size_t kMaxBuffer = 1048576;
  static constexpr size_t kMaxPayload = 0xFFFF - 12;  // the 16-bit frame length holds the header

  // Takes the frames (it may move them out) for one write; a failure drops them (the read
  // loop notices).
  using FlushFunc = std::function<Status(FramedList&)>;

  InterleavedWriter(bool video, uint8_t channel, uint8_t payload_type, FlushFunc flush,
                    std::atomic<int64_t>* sent = nullptr);

  // Frames the packet; play_ok: the peer plays, so frame ends are handed on.
  void Write(const core::PacketPtr& p, bool play_ok);
  // Packets that could not be framed (too long for a frame, or no room at all).
  int64_t dropped() const { return dropped_; }
  size_t used() const { return used_; }
  // The bytes it may hold before it hands them on early: doubled as packets need, to 1 MiB.
  size_t capacity() const { return capacity_; }
  // Hands on what it holds, a part of a frame too.
  void Flush();

 private:

  const bool video_;
  const uint8_t channel_;
  const uint8_t payload_type_;
  FlushFunc flush_;
  std::atomic<int64_t>* sent_;
  FramedList held_;
  size_t capacity_;
  size_t used_ = 0;
  int64_t dropped_ = 0;
};

}  // namespace vidaro::rtsp

#endif  // VIDARO_PKG_RTSP_PACKET_WRITER_H_
