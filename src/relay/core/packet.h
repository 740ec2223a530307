#ifndef VIDARO_CORE_PACKET_H_
#define VIDARO_CORE_PACKET_H_

// The media packet that flows through the packet tree.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "relay/core/io.h"

namespace vidaro::core {

// The unit of media flow (RFC 3550 header fields and the payload). Version 0 carries one whole
// frame instead of an RTP payload. Shared read-only: a stage that changes one makes a new one.
struct Packet {
  uint8_t Version = 2;
  bool Padding = false;
  bool Marker = false;
  uint8_t PayloadType = 0;
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;
  uint32_t SSRC = 0;
  std::vector<uint32_t> CSRC;
  bool Extension = false;
  uint16_t ExtensionProfile = 0;  // also the composition offset of MPEG-TS samples
  std::vector<uint8_t> ExtensionPayload;
  std::vector<uint8_t> Payload;
};

using PacketPtr = std::shared_ptr<const Packet>;
using HandlerFunc = std::function<void(const PacketPtr&)>;

// Bounds-checked RTP reading; fails on anything short or inconsistent.
Result<Packet> UnmarshalRTP(Bytes data);
// The same into `p`, which the caller may have allocated already (a shared packet made once):
// the payload is copied straight from `data`. On failure `p` is left partly filled.
Status UnmarshalRTP(Bytes data, Packet& p);
std::vector<uint8_t> MarshalRTP(const Packet& p);

}  // namespace vidaro::core

#endif  // VIDARO_CORE_PACKET_H_
