// The MPEG-TS demuxer: packets, tables and elementary streams.

#include "relay/pkg/mpegts/demuxer.h"

#include <algorithm>
#include <memory>

#include "relay/pkg/aac/aac.h"
#include "relay/pkg/h264/annexb/annexb.h"

namespace vidaro::mpegts {
namespace {

constexpr uint8_t kSync = 0x47;
constexpr size_t kHeaderSize = 4;
constexpr size_t kMaxAdaptation = 182;  // leaves at least one payload byte
constexpr uint32_t kOpusStep = 1800;    // 20 ms at 90 kHz

// A 33-bit stamp in its 5-byte PES form, kept to its low 32 bits.
uint32_t ReadStamp(const uint8_t* b) {
  const uint64_t v = (uint64_t{b[0]} >> 1 & 0x07) << 30 | uint64_t{b[1]} << 22 |
                     (uint64_t{b[2]} >> 1) << 15 | uint64_t{b[3]} << 7 | uint64_t{b[4]} >> 1;
  return static_cast<uint32_t>(v);
}

// The body of a PSI section that begins at the pointer field, without its 8-byte header and
// its CRC; empty when the section does not fit inside the packet.
std::span<const uint8_t> SectionBody(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  const size_t at = 1 + size_t{data[0]};
  if (at + 3 > data.size()) return {};
  const size_t length = (size_t{data[at + 1]} & 0x0F) << 8 | data[at + 2];
  const size_t end = at + 3 + length;
  if (end > data.size() || length < 5 + 4) return {};
  return data.subspan(at + 8, end - 4 - (at + 8));
}

// The whole PSI section (table id to CRC) that begins at the pointer field; empty when it does
// not fit inside the packet or is not the current one.
std::span<const uint8_t> WholeSection(std::span<const uint8_t> data) {
  if (SectionBody(data).empty()) return {};
  const size_t at = 1 + size_t{data[0]};
  if ((data[at + 5] & 0x01) == 0) return {};  // announced for later
  const size_t length = (size_t{data[at + 1]} & 0x0F) << 8 | data[at + 2];
  return data.subspan(at, 3 + length);
}

std::shared_ptr<core::Packet> NewPacket(uint8_t stream_type) {
  auto p = std::make_shared<core::Packet>();
  p->PayloadType = stream_type;
  return p;
}

}  // namespace

uint8_t StreamTypeOf(std::string_view name) {
  if (name == "H264") return kStreamTypeH264;
  if (name == "H265") return kStreamTypeH265;
  if (name == "MPEG4-GENERIC") return kStreamTypeAAC;
  if (name == "PCMA") return kStreamTypePCMA;
  if (name == "OPUS") return kStreamTypeOpus;
  return 0;
}

bool CutOpus(std::span<const uint8_t> data, OpusCut& cut) {
  if (data.size() < 2) return false;
  const unsigned head = unsigned{data[0]} << 8 | data[1];
  if (head >> 5 != 0x3FF) return false;
  const bool start_trim = head & 0x10, end_trim = head & 0x08, extension = head & 0x04;
  size_t at = 2, size = 0;
  for (;;) {
    if (at >= data.size()) return false;
    const uint8_t b = data[at++];
    size += b;
    if (b != 255) break;
  }
  at += (start_trim ? 2 : 0) + (end_trim ? 2 : 0);
  if (extension) {
    if (at >= data.size()) return false;
    at += 1 + size_t{data[at]};
  }
  if (at > data.size() || size > data.size() - at) return false;
  cut.unit = data.subspan(at, size);
  cut.used = at + size;
  return true;
}

Status Demuxer::Feed(std::span<const uint8_t> ts, Packets& out) {
  if (ts.size() != kPacketSize || ts[0] != kSync) return Error("mpegts: wrong sync byte");
  const bool unit_start = ts[1] & 0x40;
  const uint16_t pid = static_cast<uint16_t>((ts[1] & 0x1F) << 8 | ts[2]);
  const bool adaptation = ts[3] & 0x20, has_payload = ts[3] & 0x10;
  size_t pos = kHeaderSize;
  if (adaptation) {
    const size_t length = ts[4];
    // 183 is the field of a packet without payload (PCR or stuffing only): nothing to read.
    if (length == kMaxAdaptation + 1 && !has_payload) return {};
    if (length > kMaxAdaptation) return Error("mpegts: wrong adaptation size");
    pos += 1 + length;
  }
  const std::span<const uint8_t> data = ts.subspan(pos);

  if (pid == pmt_pid_ && pmt_pid_ != 0 && unit_start) {
    // The map is read again when it changes (a new version, or another stream joined on after
    // this one with a map of the same version): a PID may carry another codec from then on.
    const auto section = WholeSection(data);
    if (!has_map_ || (!section.empty() && !std::equal(section.begin(), section.end(),
                                                      pmt_section_.begin(), pmt_section_.end()))) {
      ReadPMT(SectionBody(data), section, out);
    }
    return {};
  }
  if (!has_map_) {
    if (pid == 0 && unit_start) ReadPAT(SectionBody(data));
    return {};
  }
  auto it = pes_.find(pid);
  if (it == pes_.end()) return {};
  Pes& pes = it->second;
  if (unit_start) {
    if (!pes.payload.empty()) Flush(pes, out);
    StartPes(pes, data);
  } else if (pes.started) {
    if (pes.payload.size() + data.size() > kMaxPayload) {
      pes.payload.clear();
      pes.started = false;
      return {};
    }
    pes.payload.insert(pes.payload.end(), data.begin(), data.end());
  }
  if (pes.started && pes.size != 0 && pes.payload.size() >= pes.size) Flush(pes, out);
  return {};
}

void Demuxer::ReadPAT(std::span<const uint8_t> body) {
  for (size_t at = 0; at + 4 <= body.size(); at += 4) {
    const uint16_t program = static_cast<uint16_t>(body[at] << 8 | body[at + 1]);
    if (program != 0) pmt_pid_ = static_cast<uint16_t>((body[at + 2] & 0x1F) << 8 | body[at + 3]);
  }
}

void Demuxer::ReadPMT(std::span<const uint8_t> body, std::span<const uint8_t> section,
                      Packets& out) {
  if (body.size() < 4) return;
  const size_t info = (size_t{body[2]} & 0x03) << 8 | body[3];
  if (4 + info > body.size()) return;
  std::map<uint16_t, Pes> found;
  for (size_t at = 4 + info; at + 5 <= body.size();) {
    uint8_t type = body[at];
    const uint16_t pid = static_cast<uint16_t>((body[at + 1] & 0x1F) << 8 | body[at + 2]);
    const size_t length = (size_t{body[at + 3]} & 0x03) << 8 | body[at + 4];
    at += 5;
    if (length > body.size() - at) return;  // runs past the packet: the table is skipped
    const auto desc = body.subspan(at, length);
    static constexpr uint8_t kOpus[] = {0x05, 0x04, 'O', 'p', 'u', 's'};
    if (type == kStreamTypePrivate && desc.size() >= sizeof kOpus &&
        std::equal(kOpus, kOpus + sizeof kOpus, desc.begin())) {
      type = kStreamTypeOpus;
    }
    found[pid].stream_type = type;
    at += length;
  }
  // A stream that keeps its type keeps what it has collected and its numbering.
  for (auto& [pid, pes] : found) {
    auto old = pes_.find(pid);
    if (old != pes_.end() && old->second.stream_type == pes.stream_type)
      pes = std::move(old->second);
  }
  pes_ = std::move(found);
  has_map_ = true;
  pmt_section_.assign(section.begin(), section.end());
  auto p = NewPacket(kMapPayloadType);
  for (const auto& [pid, pes] : pes_) p->Payload.push_back(pes.stream_type);
  out.push_back(std::move(p));
}

void Demuxer::StartPes(Pes& pes, std::span<const uint8_t> d) {
  pes.started = false;
  pes.payload.clear();
  // Prefix, stream id, length, two flag bytes and the header length: all inside this packet.
  if (d.size() < 9 || d[0] != 0 || d[1] != 0 || d[2] != 1) return;
  const size_t length = size_t{d[4]} << 8 | d[5];
  const uint8_t flags = d[7];
  const size_t header = d[8];
  if (9 + header > d.size()) return;
  const bool has_pts = flags & 0x80, has_dts = (flags & 0xC0) == 0xC0;
  if ((has_pts && header < 5) || (has_dts && header < 10)) return;
  if (length != 0 && length < 3 + header) return;
  pes.stream_id = d[3];
  pes.pts = has_pts ? ReadStamp(&d[9]) : 0;
  pes.dts = has_dts ? ReadStamp(&d[14]) : 0;
  pes.size = length != 0 ? length - 3 - header : 0;
  pes.payload.assign(d.begin() + static_cast<ptrdiff_t>(9 + header), d.end());
  pes.started = true;
}

void Demuxer::Flush(Pes& pes, Packets& out) {
  std::vector<uint8_t> payload = std::move(pes.payload);
  pes.payload.clear();
  pes.started = false;
  if (pes.size != 0 && payload.size() > pes.size) payload.resize(pes.size);
  switch (pes.stream_type) {
    case kStreamTypeH264:
    case kStreamTypeH265: {
      auto p = NewPacket(pes.stream_type);
      p->Version = 0;
      if (pes.dts != 0) {
        p->Timestamp = pes.dts;
        p->ExtensionProfile = static_cast<uint16_t>(pes.pts - pes.dts);
      } else {
        p->Timestamp = pes.pts;
      }
      p->Payload = annexb::EncodeToAVCC(payload);
      out.push_back(std::move(p));
      return;
    }
    case kStreamTypeAAC:
    case kStreamTypePCMA: {
      auto p = NewPacket(pes.stream_type);
      p->Version = 2;
      p->Marker = true;
      p->SequenceNumber = ++pes.sequence;
      p->Timestamp = pes.pts;
      p->Payload = pes.stream_type == kStreamTypeAAC ? aac::ADTStoRTP(payload) : std::move(payload);
      out.push_back(std::move(p));
      return;
    }
    case kStreamTypeOpus: {
      std::span<const uint8_t> rest(payload);
      OpusCut cut;
      while (!rest.empty() && CutOpus(rest, cut)) {
        auto p = NewPacket(pes.stream_type);
        p->Version = 2;
        p->Marker = true;
        p->SequenceNumber = ++pes.sequence;
        p->Timestamp = pes.pts;
        p->Payload.assign(cut.unit.begin(), cut.unit.end());
        out.push_back(std::move(p));
        pes.pts += kOpusStep;
        rest = rest.subspan(cut.used);
      }
      return;
    }
    default:
      return;  // a stream we do not read
  }
}

}  // namespace vidaro::mpegts
