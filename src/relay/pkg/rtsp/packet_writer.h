#ifndef VIDARO_PKG_RTSP_PACKET_WRITER_H_
#define VIDARO_PKG_RTSP_PACKET_WRITER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "relay/core/io.h"
#include "relay/core/packet.h"

namespace vidaro::rtsp {

// The buffer of one sender: RTP packets framed for the interleaved TCP stream, written in one
// write per frame end (once the peer plays), or early when the buffer has grown to 1 MiB.
class InterleavedWriter {
 public:
  static constexpr size_t kVideoBuffer = 32768;
  static constexpr size_t kAudioBuffer = 2048;
  static constexpr size_t kMaxBuffer = 1048576;
  static constexpr size_t kMaxPayload = 0xFFFF - 12;  // the 16-bit frame length holds the header

  // One write of the bytes, deadline included; a failure drops them (the read loop notices).
  using FlushFunc = std::function<Status(core::Bytes)>;

  InterleavedWriter(bool video, uint8_t channel, uint8_t payload_type, FlushFunc flush,
                    std::atomic<int64_t>* sent = nullptr);

  // Frames the packet; play_ok: the peer plays, so frame ends are written out.
  void Write(const core::Packet& p, bool play_ok);
  // Packets that could not be framed (too long for a frame, or no room at all).
  int64_t dropped() const { return dropped_; }
  size_t used() const { return used_; }
  size_t capacity() const { return buf_.size(); }

 private:
  void Flush();

  const bool video_;
  const uint8_t channel_;
  const uint8_t payload_type_;
  FlushFunc flush_;
  std::atomic<int64_t>* sent_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  int64_t dropped_ = 0;
};

}  // namespace vidaro::rtsp

#endif  // VIDARO_PKG_RTSP_PACKET_WRITER_H_
