// MPEG transport streams: 188-byte packets in, one whole access unit or audio frame out.
#ifndef VIDARO_PKG_MPEGTS_DEMUXER_H_
#define VIDARO_PKG_MPEGTS_DEMUXER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "relay/core/io.h"
#include "relay/core/packet.h"

// MPEG transport streams: 188-byte packets in, relay packets out (one whole access unit or
// audio frame each, tagged with its stream type in the payload type field).
namespace vidaro::mpegts {

inline constexpr size_t kPacketSize = 188;

// Made packets, still open for the caller to adjust before it shares them.
using Packets = std::vector<std::shared_ptr<core::Packet>>;

inline constexpr uint8_t kStreamTypeAAC = 0x0F;
inline constexpr uint8_t kStreamTypeH264 = 0x1B;
inline constexpr uint8_t kStreamTypeH265 = 0x24;
inline constexpr uint8_t kStreamTypePCMA = 0x90;  // our own number
inline constexpr uint8_t kStreamTypeOpus = 0xEB;  // our own number; private 0x06 in the stream
inline constexpr uint8_t kStreamTypePrivate = 0x06;

// The payload type of the packet that announces the program map: its payload lists the
// stream types, one byte each.
inline constexpr uint8_t kMapPayloadType = 0;

// A payload that grows past this without ending is dropped (a broken or hostile stream).
inline constexpr size_t kMaxPayload = 16u << 20;

// "H264" 0x1B, "H265" 0x24, "MPEG4-GENERIC" 0x0F, "PCMA" 0x90, "OPUS" 0xEB, others 0.
uint8_t StreamTypeOf(std::string_view codec_name);

// One pass over a stream. Tables and PES headers are read only inside their own packet; one
// that runs past it is skipped. A program map that changes (a new version or new contents)
// replaces the old one and is announced again.
class Demuxer {
 public:
  // Parses one transport packet (exactly kPacketSize bytes); the packets it completes are
  // appended to `out` in stream order. Errors: "mpegts: wrong sync byte",
  // "mpegts: wrong adaptation size".
  Status Feed(std::span<const uint8_t> ts, Packets& out);

  bool HasMap() const { return has_map_; }

 private:
  struct Pes {
    uint8_t stream_type = 0;
    uint8_t stream_id = 0;
    uint16_t sequence = 0;
    uint32_t pts = 0;
    uint32_t dts = 0;
    size_t size = 0;  // expected payload size, 0 when the stream does not say
    bool started = false;
    std::vector<uint8_t> payload;
  };

  void ReadPAT(std::span<const uint8_t> section);
  void ReadPMT(std::span<const uint8_t> body, std::span<const uint8_t> section, Packets& out);
  void StartPes(Pes& pes, std::span<const uint8_t> data);
  void Flush(Pes& pes, Packets& out);

  uint16_t pmt_pid_ = 0;
  bool has_map_ = false;
  std::vector<uint8_t> pmt_section_;  // the map as last read, to see when it changes
  std::map<uint16_t, Pes> pes_;
};

// The Opus access unit at the start of `data` (after its control header) and the bytes the
// whole cut took, or nothing when the header is missing or broken.
struct OpusCut {
  std::span<const uint8_t> unit;
  size_t used = 0;
};
bool CutOpus(std::span<const uint8_t> data, OpusCut& cut);

}  // namespace vidaro::mpegts

#endif  // VIDARO_PKG_MPEGTS_DEMUXER_H_
