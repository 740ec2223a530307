// RTCP packets of the WebRTC stack: reports, descriptions, feedback, and compound packets.
#ifndef VIDARO_PKG_RTC_RTP_RTCP_H_
#define VIDARO_PKG_RTC_RTP_RTCP_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"

namespace vidaro::rtc::rtcp {

using tiltara::Error;
using tiltara::Result;
using tiltara::Status;

inline constexpr size_t kMaxCompoundSize = 8192;

enum Type : uint8_t {
  kSenderReport = 200,
  kReceiverReport = 201,
  kSourceDescription = 202,
  kGoodbye = 203,
  kApplication = 204,
  kTransportFeedback = 205,  // RTPFB (RFC 4585)
  kPayloadFeedback = 206,    // PSFB
};

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t cumulative_lost = 0;  // 24-bit signed on the wire
  uint32_t highest_sequence = 0;
  uint32_t jitter = 0;
  uint32_t last_sr = 0;
  uint32_t delay_since_last_sr = 0;
  bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;
  std::vector<uint8_t> profile_extension;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;
  std::vector<uint8_t> profile_extension;
  bool operator==(const ReceiverReport&) const = default;
};

struct SdesItem {
  uint8_t type = 1;  // 1 CNAME
  std::string text;
  bool operator==(const SdesItem&) const = default;
};
struct SdesChunk {
  uint32_t ssrc = 0;
  std::vector<SdesItem> items;
  bool operator==(const SdesChunk&) const = default;
};
struct SourceDescription {
  std::vector<SdesChunk> chunks;
  bool operator==(const SourceDescription&) const = default;
};

struct Goodbye {
  std::vector<uint32_t> sources;
  std::string reason;
  bool operator==(const Goodbye&) const = default;
};

// Generic NACK (RFC 4585 6.2.1), its PID/BLP pairs spread into the lost sequence numbers.
struct Nack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<uint16_t> lost;
  bool operator==(const Nack&) const = default;
};

// Picture loss indication (RFC 4585 6.3.1).
struct PictureLoss {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  bool operator==(const PictureLoss&) const = default;
};

// Full intra request (RFC 5104 4.3.1).
struct FirEntry {
  uint32_t ssrc = 0;
  uint8_t sequence = 0;
  bool operator==(const FirEntry&) const = default;
};
struct FullIntraRequest {
  uint32_t sender_ssrc = 0;
  std::vector<FirEntry> entries;
  bool operator==(const FullIntraRequest&) const = default;
};

// Any other packet, kept as read: the count field and the body after the 4-byte header.
struct RawPacket {
  uint8_t type = 0;
  uint8_t count = 0;
  std::vector<uint8_t> body;
  bool operator==(const RawPacket&) const = default;
};

using Packet = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, Nack,
                            PictureLoss, FullIntraRequest, RawPacket>;

// Reads a compound packet (or a single reduced-size one, RFC 5506): every packet version 2,
// lengths exactly covering the datagram, padding only on the last.
Result<std::vector<Packet>> Parse(std::span<const uint8_t> data);
// Writes packets back to back; fails when one cannot be expressed (too many blocks, chunks or
// entries, texts over 255 bytes).
Status Append(const Packet& packet, std::vector<uint8_t>& out);
Result<std::vector<uint8_t>> Marshal(std::span<const Packet> packets);

// The PID/BLP pairs of a NACK for these sequence numbers, in the order they were given.
std::vector<std::pair<uint16_t, uint16_t>> PackNack(std::span<const uint16_t> lost);

// Writes FIRs with the command sequence number RFC 5104 asks for: one count per media source,
// advanced on every new request.
class FirWriter {
 public:
  explicit FirWriter(uint32_t sender_ssrc) : sender_ssrc_(sender_ssrc) {}
  FullIntraRequest Next(uint32_t media_ssrc);

 private:
  uint32_t sender_ssrc_;
  std::vector<FirEntry> counts_;
};

}  // namespace vidaro::rtc::rtcp

#endif  // VIDARO_PKG_RTC_RTP_RTCP_H_
