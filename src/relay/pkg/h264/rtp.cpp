// H.264 over RTP: frames cut into payloads, payloads gathered into frames.
#include "relay/pkg/h264/rtp.h"

#include <algorithm>
#include <memory>
#include <random>

#include "relay/pkg/bits/bits.h"
#include "relay/pkg/h264/h264.h"

namespace vidaro::h264 {
namespace {

constexpr uint8_t kSTAPA = 24;
constexpr uint8_t kFUA = 28;

void Append(std::vector<uint8_t>& to, std::span<const uint8_t> b) {
  to.insert(to.end(), b.begin(), b.end());
}

void AppendAVCC(std::vector<uint8_t>& to, std::span<const uint8_t> unit) {
  annexb::AppendLength(to, unit.size());
  Append(to, unit);
}

std::vector<uint8_t> AVCCUnit(std::span<const uint8_t> unit) {
  std::vector<uint8_t> out;
  out.reserve(unit.size() + 4);
  AppendAVCC(out, unit);
  return out;
}

// The units of a STAP-A payload as AVCC, up to the first that is empty or runs past the end.
void AppendStapAUnits(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  if (p.empty()) return;
  for (size_t at = 1; p.size() - at >= 2;) {
    const size_t n = (size_t{p[at]} << 8) | p[at + 1];
    if (n == 0 || n > p.size() - at - 2) break;
    AppendAVCC(out, p.subspan(at + 2, n));
    at += 2 + n;
  }
}

// Every unit is an SPS, a PPS or an SEI (and there is one at least).
bool OnlySetsAndSEI(std::span<const uint8_t> avcc) {
  bool any = false, only = true;
  annexb::WalkAVCC(avcc, [&](std::span<const uint8_t> unit) {
    const uint8_t t = unit.empty() ? 0 : unit[0] & 0x1F;
    any = true;
    only = t == kNALUTypeSPS || t == kNALUTypePPS || t == kNALUTypeSEI;
    return only;
  });
  return any && only;
}

}  // namespace

Sequencer::Sequencer() {
  std::random_device rd;
  last_ = static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 32766)(rd));
}

namespace {

// One unit as a single-unit payload, or as FU-A fragments when it is over the limit.
void AppendUnit(std::vector<std::vector<uint8_t>>& out, std::span<const uint8_t> unit,
                uint16_t limit) {
  if (unit.size() <= limit) {
    out.emplace_back(unit.begin(), unit.end());
    return;
  }
  if (limit <= 2) return;  // no room for fragment data
  const size_t max_data = limit - 2u;
  const uint8_t type = unit[0] & 0x1F;
  const uint8_t indicator = (unit[0] & 0x60) | kFUA;
  for (size_t at = 1; at < unit.size();) {
    const size_t n = std::min(max_data, unit.size() - at);
    std::vector<uint8_t> fu;
    fu.reserve(n + 2);
    fu.push_back(indicator);
    fu.push_back(
        static_cast<uint8_t>(type | (at == 1 ? 0x80 : 0) | (at + n == unit.size() ? 0x40 : 0)));
    Append(fu, unit.subspan(at, n));
    out.push_back(std::move(fu));
    at += n;
  }
}

}  // namespace

std::vector<std::vector<uint8_t>> Payloader::Payload(uint16_t limit,
                                                     std::span<const uint8_t> avcc) {
  std::vector<std::vector<uint8_t>> out;
  EmitNalus(avcc, [&](std::span<const uint8_t> unit) {
    if (unit.empty()) return;
    const uint8_t type = unit[0] & 0x1F;
    if (type == kNALUTypeAUD || type == kNALUTypeFiller) return;
    if (type == kNALUTypeSPS || type == kNALUTypePPS) {
      // Parameter sets that do not fit one STAP-A together go in several, or alone.
      if (!stapANalu.empty() && stapANalu.size() + 2 + unit.size() > limit) {
        stapAReady.push_back(std::move(stapANalu));
        stapANalu.clear();
      }
      if (1 + 2 + unit.size() > limit) {
        AppendUnit(stapAReady, unit, limit);
        return;
      }
      if (stapANalu.empty()) stapANalu.push_back(0x78);
      stapANalu.push_back(static_cast<uint8_t>(unit.size() >> 8));
      stapANalu.push_back(static_cast<uint8_t>(unit.size()));
      Append(stapANalu, unit);
      return;
    }
    for (auto& ready : stapAReady) out.push_back(std::move(ready));
    stapAReady.clear();
    if (!stapANalu.empty()) {
      out.push_back(std::move(stapANalu));
      stapANalu.clear();
    }
    AppendUnit(out, unit, limit);
  });
  return out;
}

std::optional<std::vector<uint8_t>> Depacketizer::Unmarshal(std::span<const uint8_t> p,
                                                            uint16_t seq) {
  if (p.empty()) return std::nullopt;
  const uint8_t type = p[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    fu_active_ = false;  // a fragmented unit cut short by a whole one is lost
    return AVCCUnit(p);
  }
  if (type == kSTAPA) {
    fu_active_ = false;
    std::vector<uint8_t> out;
    out.reserve(p.size() * 2);
    AppendStapAUnits(p, out);
    if (out.empty()) return std::nullopt;
    return out;
  }
  if (type != kFUA || p.size() < 2) return std::nullopt;
  const bool start = p[1] & 0x80, end = p[1] & 0x40;
  if (start) {
    fu_.assign(4, 0);
    fu_.push_back((p[0] & 0xE0) | (p[1] & 0x1F));
    fu_active_ = true;
  } else if (!fu_active_ || seq != static_cast<uint16_t>(fu_seq_ + 1)) {
    fu_active_ = false;  // its start, or a fragment before it, was lost
    return std::nullopt;
  }
  fu_seq_ = seq;
  if (fu_.size() + p.size() - 2 > kMaxFragmentedUnit + 5) {
    fu_active_ = false;
    fu_.clear();
    return std::nullopt;
  }
  Append(fu_, p.subspan(2));
  if (!end) return std::nullopt;
  fu_active_ = false;
  annexb::PutLength(fu_.data(), static_cast<uint32_t>(fu_.size() - 4));
  std::vector<uint8_t> out;
  out.swap(fu_);
  return out;
}

namespace {

class Depay {
 public:
  Depay(const core::Codec& codec, core::HandlerFunc next) : next_(std::move(next)) {
    const ParameterSets ps = GetParameterSet(codec.FmtpLine);
    prefix_ = JoinNALU({ps.sps, ps.pps});
    buf_.reserve(kFrameBufferRoom);
  }

  void Handle(const core::PacketPtr& packet) {
    auto got = depacketizer_.Unmarshal(packet->Payload, packet->SequenceNumber);
    if (!got || got->empty()) return;
    std::span<const uint8_t> avcc = *got;
    if (buf_.size() > kMaxFrameBuffer) {
      buf_ = {};
      buf_.reserve(kFrameBufferRoom);
    }
    // A short marked packet of nothing but parameter sets and SEI ends no frame: the sets
    // wait for the slices that follow, the SEI goes. One with a slice in it (a small key
    // frame in one STAP-A, an SEI in front or not) is a frame like any other.
    if (packet->Marker && avcc.size() < 128 && OnlySetsAndSEI(avcc)) {
      annexb::WalkAVCC(avcc, [&](std::span<const uint8_t> unit) {
        if ((unit[0] & 0x1F) != kNALUTypeSEI) AppendAVCC(buf_, unit);
        return true;
      });
      return;
    }
    if (buf_.empty()) {
      for (;;) {
        const uint8_t t = NALUType(avcc);
        if (t == kNALUTypePFrame || t == kNALUTypeSPS || t == kNALUTypePPS) break;
        if (t == kNALUTypeIFrame) {
          Append(buf_, prefix_);
          break;
        }
        if (t != kNALUTypeSEI && t != kNALUTypeAUD) return;
        const size_t n = annexb::ReadLength(avcc, 0);
        if (n > avcc.size() - 4) return;
        avcc = avcc.subspan(4 + n);
      }
    }
    if (!packet->Marker) {
      Append(buf_, avcc);
      return;
    }
    std::vector<uint8_t> frame;
    if (!buf_.empty()) {
      Append(buf_, avcc);
      frame.swap(buf_);
      buf_.reserve(kFrameBufferRoom);
    } else if (avcc.size() == got->size()) {
      frame = std::move(*got);
    } else {
      frame.assign(avcc.begin(), avcc.end());
    }
    // Some cameras send SPS, PPS and slices in one unit, separated by start codes; a frame
    // whose units are whole (a long SPS included) stays as it is.
    if (NALUType(frame) == kNALUTypeSPS) annexb::FixAnnexBInAVCC(frame);
    next_(FramePacket(*packet, std::move(frame)));
  }

 private:
  core::HandlerFunc next_;
  std::vector<uint8_t> prefix_;
  std::vector<uint8_t> buf_;
  Depacketizer depacketizer_;
};

}  // namespace

core::HandlerFunc RTPDepay(const core::Codec& codec, core::HandlerFunc next) {
  auto d = std::make_shared<Depay>(codec, std::move(next));
  return [d](const core::PacketPtr& p) { d->Handle(p); };
}

namespace {

// A slice header's first field, first_mb_in_slice, is 0: the slice opens its picture.
// `header` is what follows the unit's type byte.
bool OpensPicture(std::span<const uint8_t> header) {
  bits::Reader r(header);
  const uint32_t first_mb = r.ReadUEGolomb();
  return !r.Ended && first_mb == 0;
}

// The AVCC units with the parameter sets ahead of the first slice put in decoding order, SPS
// before PPS (a PPS is read against its SPS), where the first of them was, or behind leading
// AUDs; a kind of set the units lack is `sps` or `pps`. Slices and what follows keep their order.
std::vector<uint8_t> SetsInOrder(std::span<const uint8_t> avcc, std::span<const uint8_t> sps,
                                 std::span<const uint8_t> pps) {
  std::vector<std::span<const uint8_t>> lead, spss, ppss;
  std::optional<size_t> sets_at;
  std::span<const uint8_t> rest;
  annexb::WalkAVCC(avcc, [&](std::span<const uint8_t> unit) {
    const uint8_t t = unit.empty() ? 0 : unit[0] & 0x1F;
    if (t >= 1 && t <= 5) {
      rest = avcc.subspan(static_cast<size_t>(unit.data() - avcc.data()) - 4);
      return false;
    }
    if (t == kNALUTypeSPS || t == kNALUTypePPS) {
      if (!sets_at) sets_at = lead.size();
      (t == kNALUTypeSPS ? spss : ppss).push_back(unit);
    } else {
      lead.push_back(unit);
    }
    return true;
  });
  size_t at = 0;
  if (sets_at) {
    at = *sets_at;
  } else {
    while (at < lead.size() && !lead[at].empty() && (lead[at][0] & 0x1F) == kNALUTypeAUD) ++at;
  }
  if (spss.empty()) spss.push_back(sps);
  if (ppss.empty()) ppss.push_back(pps);
  std::vector<uint8_t> out;
  out.reserve(avcc.size() + sps.size() + pps.size() + 8);
  for (size_t i = 0; i < at; ++i) AppendAVCC(out, lead[i]);
  for (auto u : spss) AppendAVCC(out, u);
  for (auto u : ppss) AppendAVCC(out, u);
  for (size_t i = at; i < lead.size(); ++i) AppendAVCC(out, lead[i]);
  Append(out, rest);
  return out;
}

// A STAP-A payload of the AVCC units, behind the indicator byte `first`.
std::vector<uint8_t> StapA(uint8_t first, std::span<const uint8_t> avcc) {
  std::vector<uint8_t> out{first};
  annexb::WalkAVCC(avcc, [&](std::span<const uint8_t> unit) {
    out.push_back(static_cast<uint8_t>(unit.size() >> 8));
    out.push_back(static_cast<uint8_t>(unit.size()));
    Append(out, unit);
    return true;
  });
  return out;
}

// A player without parameter sets from its session description: nothing goes out before the
// first slice of an IDR picture (first_mb_in_slice 0), and only once an SPS and a PPS have been
// seen (in any packet, in any order). The opening packet then has the latest of each ahead of
// its slice, SPS first (a PPS is read against its SPS): a frame gets them put in order in it;
// a STAP-A that carries both has them put in order; any other packet has them sent ahead.
class KeyframeGate {
 public:
  explicit KeyframeGate(core::HandlerFunc next) : next_(std::move(next)) {}

  void Handle(const core::PacketPtr& p) {
    if (open_) return next_(p);
    const Look look = p->Version == 0 ? LookAVCC(p->Payload) : LookRTP(p->Payload);
    if (!look.idr || sps_.empty() || pps_.empty()) return;
    open_ = true;
    if (p->Version == 0) return next_(WithPayload(*p, SetsInOrder(p->Payload, sps_, pps_)));
    if (look.own_sets) {
      std::vector<uint8_t> units;
      AppendStapAUnits(p->Payload, units);
      return next_(WithPayload(*p, StapA(p->Payload[0], SetsInOrder(units, sps_, pps_))));
    }
    // Numbered just ahead of the IDR: the player has seen nothing before it.
    const std::vector<uint8_t>* sets[] = {&sps_, &pps_};
    for (int i = 0; i < 2; i++) {
      auto set = WithPayload(*p, *sets[i]);
      set->Marker = false;
      set->SequenceNumber = static_cast<uint16_t>(p->SequenceNumber - 2 + i);
      next_(set);
    }
    next_(p);
  }

 private:
  struct Look {
    bool idr = false;       // the first slice is the first of an IDR picture
    bool own_sets = false;  // an SPS and a PPS come ahead of it in the packet itself
  };

  // Remembers the sets among the units and finds the first slice.
  Look LookAVCC(std::span<const uint8_t> avcc) {
    Look look;
    bool sps = false, pps = false, slice = false;
    annexb::WalkAVCC(avcc, [&](std::span<const uint8_t> unit) {
      const uint8_t t = unit.empty() ? 0 : unit[0] & 0x1F;
      if (t == kNALUTypeSPS) {
        sps_.assign(unit.begin(), unit.end());
        sps = true;
      } else if (t == kNALUTypePPS) {
        pps_.assign(unit.begin(), unit.end());
        pps = true;
      } else if (t >= 1 && t <= 5 && !slice) {
        slice = true;
        look.idr = t == kNALUTypeIFrame && OpensPicture(unit.subspan(1));
        look.own_sets = sps && pps;
      }
      return true;
    });
    return look;
  }

  Look LookRTP(std::span<const uint8_t> payload) {
    if (payload.empty()) return {};
    const uint8_t t = payload[0] & 0x1F;
    if (t == kSTAPA) {
      std::vector<uint8_t> units;
      AppendStapAUnits(payload, units);
      return LookAVCC(units);
    }
    if (t == kFUA) {
      // The start of a fragmented IDR slice; sets are never taken from fragments.
      return {payload.size() >= 3 && (payload[1] & 0x80) != 0 &&
                  (payload[1] & 0x1F) == kNALUTypeIFrame && OpensPicture(payload.subspan(2)),
              false};
    }
    if (t < 1 || t > 23) return {};
    return LookAVCC(AVCCUnit(payload));
  }

  core::HandlerFunc next_;
  bool open_ = false;
  std::vector<uint8_t> sps_, pps_;  // the latest seen, without length
};

}  // namespace

core::HandlerFunc StartAtKeyframe(const core::Codec& codec, core::HandlerFunc next) {
  const ParameterSets ps = GetParameterSet(codec.FmtpLine);
  if (!ps.sps.empty() && !ps.pps.empty()) return next;
  auto gate = std::make_shared<KeyframeGate>(std::move(next));
  return [gate](const core::PacketPtr& p) { gate->Handle(p); };
}

core::HandlerFunc RTPPay(uint16_t packet_size, core::HandlerFunc next) {
  std::function<bool()> holding;
  return RTPPayHolding(packet_size, std::move(next), holding);
}

core::HandlerFunc RTPPayHolding(uint16_t packet_size, core::HandlerFunc next,
                                std::function<bool()>& holding) {
  struct State {
    Payloader payloader;
    Sequencer seq;
  };
  auto s = std::make_shared<State>();
  holding = [s] { return s->payloader.Holding(); };
  const uint16_t limit = PayloadLimit(packet_size);
  return [s, limit, next = std::move(next)](const core::PacketPtr& p) {
    if (p->Version != 0) return next(p);
    SendPayloads(s->payloader.Payload(limit, p->Payload), p->Timestamp, s->seq, next);
  };
}

void SendPayloads(std::vector<std::vector<uint8_t>> payloads, uint32_t timestamp, Sequencer& seq,
                  const core::HandlerFunc& next) {
  for (size_t i = 0; i < payloads.size(); ++i) {
    auto out = std::make_shared<core::Packet>();
    out->Version = 2;
    out->Marker = i + 1 == payloads.size();
    out->SequenceNumber = seq.Next();
    out->Timestamp = timestamp;
    out->Payload = std::move(payloads[i]);
    next(out);
  }
}

core::PacketPtr FramePacket(const core::Packet& closing, std::vector<uint8_t> frame) {
  auto out = WithPayload(closing, std::move(frame));
  out->Version = 0;
  return out;
}

}  // namespace vidaro::h264
