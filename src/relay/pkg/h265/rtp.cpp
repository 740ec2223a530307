// H.265 over RTP: single units, aggregation and fragmentation units, both ways.
#include "relay/pkg/h265/rtp.h"

#include <algorithm>
#include <memory>

#include "relay/pkg/h264/h264.h"
#include "relay/pkg/h264/rtp.h"
#include "relay/pkg/h265/h265.h"

namespace vidaro::h265 {
namespace {

// Turns whole AVCC frames into RTP payloads and gathers RTP payloads back into such frames. On the
// way out, units within the size limit may share a packet through Aggregator and larger ones are
// cut into fragments; waiting units are flushed before fragments and at the end of the frame, so
// units keep their order. On the way in, Depay adds units with a length in front to one buffer,
// which the marker packet sends on as a frame. Fragments must arrive in sequence order, since a
// gap discards their unit.
void Append(std::vector<uint8_t>& to, std::span<const uint8_t> b) {
  to.insert(to.end(), b.begin(), b.end());
}

class Aggregator {
 public:
  Aggregator(uint16_t limit, std::vector<std::vector<uint8_t>>& out) : limit_(limit), out_(out) {}

  void Add(std::span<const uint8_t> unit) {
    // With a second unit the packet becomes an aggregation packet: its 2-byte header counts.
    if (!units_.empty() && 2 + size_ + unit.size() + 2 > limit_) Flush();
    // Only a view is kept, so the unit's bytes must stay alive until Flush copies them.
    units_.push_back(unit);
    // Each unit counts with its 2-byte length field. With limit 1200 and a 500-byte unit held,
    // size_ is 502: a 694-byte unit still fits (2 + 502 + 696 = 1200), a 695-byte one forces a
    // flush.
    size_ += unit.size() + 2;
  }

  void Flush() {
    if (units_.size() == 1) {
      // A lone unit goes out as it is, without an aggregation header or length field.
      out_.emplace_back(units_[0].begin(), units_[0].end());
    } else if (units_.size() > 1) {
      // The aggregation header takes the lowest layer and temporal ids of its units, so both start
      // at their largest value. The 6-bit layer id lies across the header bytes: its top bit in
      // the first, five bits in the second.
      uint8_t layer = 0x3F, tid = 7;
      for (auto u : units_) {
        if (u.size() < 2) continue;
        layer = std::min<uint8_t>(layer, static_cast<uint8_t>(((u[0] & 1) << 5) | (u[1] >> 3)));
        tid = std::min<uint8_t>(tid, u[1] & 7);
      }
      std::vector<uint8_t> ap;
      ap.reserve(size_ + 2);
      ap.push_back(static_cast<uint8_t>((kNALUTypeAP << 1) | (layer >> 5)));
      ap.push_back(static_cast<uint8_t>((layer << 3) | tid));
      for (auto u : units_) {
        ap.push_back(static_cast<uint8_t>(u.size() >> 8));
        ap.push_back(static_cast<uint8_t>(u.size()));
        Append(ap, u);
      }
      out_.push_back(std::move(ap));
    }
    units_.clear();
    size_ = 0;
  }

 private:
  size_t limit_;
  std::vector<std::vector<uint8_t>>& out_;
  std::vector<std::span<const uint8_t>> units_;
  size_t size_ = 0;
};

}  // namespace

std::vector<std::vector<uint8_t>> Payloader::Payload(uint16_t limit,
                                                     std::span<const uint8_t> avcc) {
  std::vector<std::vector<uint8_t>> out;
  Aggregator agg(limit, out);
  h264::EmitNalus(avcc, [&](std::span<const uint8_t> unit) {
    if (unit.empty()) return;
    if (unit.size() <= limit) {
      if (SkipAggregation) {
        out.emplace_back(unit.begin(), unit.end());
      } else {
        agg.Add(unit);
      }
      return;
    }
    // Units still waiting come earlier in the frame and must leave before the fragments.
    agg.Flush();
    if (limit <= 3 || unit.size() < 3) return;  // no room for fragment data
    // Three bytes go to the two header bytes and the fragment header. With limit 1200 a 3000-byte
    // unit has 2998 bytes after its own header, sent as 1197, 1197 and 604.
    const size_t max_data = limit - 3u;
    const uint8_t type = UnitType(unit[0]);
    // Starts at 2 because the unit header is not sent as data; the receiver rebuilds it from the
    // fragment's three leading bytes.
    for (size_t at = 2; at < unit.size();) {
      const size_t n = std::min(max_data, unit.size() - at);
      std::vector<uint8_t> fu;
      fu.reserve(n + 3);
      fu.push_back((unit[0] & 0x81) | (kNALUTypeFU << 1));
      fu.push_back(unit[1]);
      // The real type moves here with a start and an end bit: type 19 gives 0x93, then 0x13, then
      // 0x53. A unit over the limit needs at least two fragments, so both bits are never set
      // together.
      fu.push_back(static_cast<uint8_t>(type | (at == 2 ? 0x80 : 0) |
                                        (at + n == unit.size() ? 0x40 : 0)));
      Append(fu, unit.subspan(at, n));
      out.push_back(std::move(fu));
      at += n;
    }
  });
  agg.Flush();
  return out;
}

namespace {

class Depay {
 public:
  explicit Depay(core::HandlerFunc next) : next_(std::move(next)) {
    buf_.reserve(h264::kFrameBufferRoom);
  }

  void Handle(const core::PacketPtr& packet) {
    std::span<const uint8_t> p = packet->Payload;
    if (p.size() < 3) return;
    const uint8_t type = UnitType(p[0]);
    bool marker = packet->Marker;
    if (marker && p.size() < 128) {
      // Without its marker a small parameter set stays in buf_ and goes out in front of the next
      // frame's units.
      if (type >= kNALUTypeVPS && type <= kNALUTypePPS) marker = false;
      if (type == kNALUTypePrefixSEI || type == kNALUTypeSuffixSEI) return;
    }
    if (buf_.size() > h264::kMaxFrameBuffer) {
      buf_ = {};
      buf_.reserve(h264::kFrameBufferRoom);
      // fu_start_ no longer points into the emptied buffer; left active, DropUnfinished would grow
      // it again with zeros.
      fu_active_ = false;
    }
    if (type == kNALUTypeFU) {
      const bool start = p[2] & 0x80, end = p[2] & 0x40;
      // Undoes the split made by the sender: 0x62 with fragment header 0x93 gives 0x26, a type 19
      // header.
      const uint8_t h0 = (p[0] & 0x81) | ((p[2] & 0x3F) << 1);
      if (start && end) {
        DropUnfinished();
        // The fragment header is not part of the unit: a 100-byte packet holds a 99-byte unit, 2
        // header bytes and 97 of data.
        annexb::AppendLength(buf_, p.size() - 1);
        buf_.push_back(h0);
        buf_.push_back(p[1]);
        Append(buf_, p.subspan(3));
      } else if (start) {
        DropUnfinished();
        fu_start_ = buf_.size();
        fu_active_ = true;
        fu_seq_ = packet->SequenceNumber;
        // Holds the place of the length, which is known only when the last fragment arrives.
        buf_.insert(buf_.end(), 4, 0);
        buf_.push_back(h0);
        buf_.push_back(p[1]);
        Append(buf_, p.subspan(3));
        return;
      } else if (!fu_active_ || packet->SequenceNumber != static_cast<uint16_t>(fu_seq_ + 1) ||
                 buf_.size() - fu_start_ + p.size() > h264::kMaxFragmentedUnit) {
        // Its start or a fragment before it was lost (or it grows without bound): the whole
        // unit goes, and only whole units already gathered may still make a frame.
        DropUnfinished();
        // A last fragment goes on to the marker check, so whole units gathered before the loss are
        // still sent.
        if (!end) return;
      } else {
        fu_seq_ = packet->SequenceNumber;
        Append(buf_, p.subspan(3));
        if (!end) return;
        annexb::PutLength(buf_.data() + fu_start_,
                          static_cast<uint32_t>(buf_.size() - fu_start_ - 4));
        fu_active_ = false;
      }
    } else if (type == kNALUTypeAP) {
      // Split, as RFC 7798 asks: the units inside are the stream's (often its parameter
      // sets); the aggregation header itself is no unit a decoder knows.
      DropUnfinished();
      // at never passes p.size(), so the unsigned subtraction cannot wrap. A zero or overlong
      // length ends the split, and the units before it are kept.
      for (size_t at = 2; p.size() - at >= 2;) {
        const size_t n = (size_t{p[at]} << 8) | p[at + 1];
        if (n == 0 || n > p.size() - at - 2) break;
        annexb::AppendLength(buf_, n);
        Append(buf_, p.subspan(at + 2, n));
        at += 2 + n;
      }
    } else {
      DropUnfinished();
      annexb::AppendLength(buf_, p.size());
      Append(buf_, p);
    }
    // No fragmented unit is open here: the paths that leave one open have returned, so the swap
    // cannot take half a unit.
    if (!marker || buf_.empty()) return;
    std::vector<uint8_t> frame;
    frame.swap(buf_);
    buf_.reserve(h264::kFrameBufferRoom);
    next_(h264::FramePacket(*packet, std::move(frame)));
  }

 private:
  void DropUnfinished() {
    if (fu_active_) buf_.resize(fu_start_);
    fu_active_ = false;
  }

  core::HandlerFunc next_;
  std::vector<uint8_t> buf_;
  // Offset of the open unit's length field, with meaning only while fu_active_ is set.
  size_t fu_start_ = 0;
  bool fu_active_ = false;
  // Sequence number of the last fragment taken; the next must be one higher in 16 bits, so 0
  // follows 65535.
  uint16_t fu_seq_ = 0;
};

}  // namespace

core::HandlerFunc RTPDepay(core::HandlerFunc next) {
  // Shared so that copies of the returned handler gather into the same buffer.
  auto d = std::make_shared<Depay>(std::move(next));
  return [d](const core::PacketPtr& p) { d->Handle(p); };
}

core::HandlerFunc RTPPay(uint16_t packet_size, core::HandlerFunc next) {
  struct State {
    Payloader payloader;
    h264::Sequencer seq;
  };
  auto s = std::make_shared<State>();
  const uint16_t limit = h264::PayloadLimit(packet_size);
  return [s, limit, next = std::move(next)](const core::PacketPtr& p) {
    if (p->Version != 0) return next(p);
    h264::SendPayloads(s->payloader.Payload(limit, p->Payload), p->Timestamp, s->seq, next);
  };
}

}  // namespace vidaro::h265
