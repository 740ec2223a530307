// H.264 over RTP: the payloader, depacketiser and the handler wrappers around them.
#ifndef VIDARO_PKG_H264_RTP_H_
#define VIDARO_PKG_H264_RTP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "relay/core/codec.h"
#include "relay/core/packet.h"
#include "relay/pkg/h264/annexb/annexb.h"

// H.264 over RTP (RFC 6184): whole AVCC frames to RTP payloads and back.
namespace vidaro::h264 {

// A depacketiser's gathering buffer starts with this room and is emptied past kMaxFrameBuffer;
// one fragmented unit may not grow past kMaxFragmentedUnit. So no frame sent is longer than
// kMaxFrameBuffer plus the AVCC bytes of one packet.
inline constexpr size_t kFrameBufferRoom = 512 * 1024;
inline constexpr size_t kMaxFrameBuffer = 5 * 1024 * 1024;
inline constexpr size_t kMaxFragmentedUnit = 4 * 1024 * 1024;
inline constexpr uint16_t kDefaultPayloadSize = 1460;

// Calls `unit` once per unit of an AVCC frame, in order.
template <class F>
void EmitNalus(std::span<const uint8_t> avcc, F&& unit) {
  annexb::WalkAVCC(avcc, [&](std::span<const uint8_t> u) {
    unit(u);
    return true;
  });
}

// Payload size limit of a packetiser for a packet size (0: the default).
inline uint16_t PayloadLimit(uint16_t packet_size) {
  return packet_size == 0 ? kDefaultPayloadSize : static_cast<uint16_t>(packet_size - 12);
}

// Sequence numbers of a packetiser: from one above a random start below 32767, wrapping.
class Sequencer {
 public:
  Sequencer();
  uint16_t Next() { return ++last_; }

 private:
  uint16_t last_;
};

// Sends one RTP packet per payload (version 2, the frame's timestamp, marker on the last).
void SendPayloads(std::vector<std::vector<uint8_t>> payloads, uint32_t timestamp, Sequencer& seq,
                  const core::HandlerFunc& next);
// A depacketiser's output: the record of the packet that closed the frame, as version 0.
core::PacketPtr FramePacket(const core::Packet& closing, std::vector<uint8_t> frame);

// Cuts AVCC frames into single-unit, STAP-A and FU-A payloads. Parameter sets wait in a
// STAP-A that goes out in front of the next other unit, also across frames; sets that do not
// fit one STAP-A within the limit wait in further payloads of their own.
class Payloader {
 public:
  bool IsAVC = true;
  std::vector<std::vector<uint8_t>> Payload(uint16_t limit, std::span<const uint8_t> avcc);
  // Parameter sets wait for the next frame.
  bool Holding() const { return !stapANalu.empty() || !stapAReady.empty(); }

 private:
  std::vector<uint8_t> stapANalu;                // the open STAP-A
  std::vector<std::vector<uint8_t>> stapAReady;  // full STAP-As and lone sets before it
};

// The RFC 6184 unit reader behind RTPDepay: single units, STAP-A and FU-A give AVCC bytes of
// the completed units; nothing while a unit is being gathered or for what it cannot use.
// Fragments after a lost one (a gap in sequence numbers) are discarded up to the next start.
class Depacketizer {
 public:
  std::optional<std::vector<uint8_t>> Unmarshal(std::span<const uint8_t> payload, uint16_t seq);

 private:
  std::vector<uint8_t> fu_;  // AVCC length placeholder, rebuilt header, data so far
  bool fu_active_ = false;
  uint16_t fu_seq_ = 0;
};

// RTP packets in, whole-frame packets (version 0, AVCC) out. The codec's parameter sets go in
// front of a first frame that starts with an IDR slice.
core::HandlerFunc RTPDepay(const core::Codec& codec, core::HandlerFunc next);
// Whole-frame packets in, RTP packets (version 2, marker on a frame's last) out; packets that
// are already RTP pass unchanged.
core::HandlerFunc RTPPay(uint16_t packet_size, core::HandlerFunc next);
// RTPPay, and `holding` set to tell whether its payloader holds parameter sets back for the
// next frame (for a chain shared by several viewers, see webrtc::SharedChain).
core::HandlerFunc RTPPayHolding(uint16_t packet_size, core::HandlerFunc next,
                                std::function<bool()>& holding);

// For a consumer of a track whose codec line carries no parameter sets: its player learns
// them only from the stream, so nothing goes out before the first slice of an IDR picture,
// and only once an SPS and a PPS have both been seen, in any order and any packets. The
// latest of each goes out ahead of that slice (SPS first; whole frames get them in front),
// then every packet passes. With parameter sets in the codec line, `next` itself.
core::HandlerFunc StartAtKeyframe(const core::Codec& codec, core::HandlerFunc next);

}  // namespace vidaro::h264

#endif  // VIDARO_PKG_H264_RTP_H_
