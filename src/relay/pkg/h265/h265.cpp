// H.265 key frames, parameter sets from fmtp lines, codecs and decoder configuration records.
#include "relay/pkg/h265/h265.h"

#include "relay/pkg/h264/annexb/annexb.h"
#include "relay/pkg/h264/h264.h"
#include "relay/pkg/h264/text.h"

namespace vidaro::h265 {

// Recognises H.265 key frames and carries parameter sets between AVCC frames, fmtp lines and
// decoder configuration records. The fmtp line is the common form: AVCCToCodec and ConfigToCodec
// write the sets into it, and GetParameterSet reads them back for RepairAVCC, which puts them in
// front of key frames. The key frame test stops at the first unit that settles the answer, so
// parameter sets ahead of the picture do not hide it.
bool IsKeyframe(Bytes avcc) {
  bool key = false;
  annexb::WalkAVCC(avcc, [&](Bytes unit) {
    if (unit.empty()) return true;
    const uint8_t t = UnitType(unit[0]);
    if (IsIRAP(t)) key = true;
    return !IsIRAP(t) && t != kNALUTypePFrame;
  });
  return key;
}

// Each set is found by its own key, so their order in the line does not matter. When a key occurs
// twice, the first one counts.
ParameterSets GetParameterSet(std::string_view fmtp) {
  return {h264::DecodeBase64(h264::Between(fmtp, "sprop-vps=", ";")),
          h264::DecodeBase64(h264::Between(fmtp, "sprop-sps=", ";")),
          h264::DecodeBase64(h264::Between(fmtp, "sprop-pps=", ";"))};
}

namespace {

core::CodecPtr NewCodec(std::string fmtp) {
  auto c = std::make_shared<core::Codec>();
  c->Name = "H265";
  c->ClockRate = h264::kClockRate;
  c->PayloadType = core::kPayloadTypeRaw;
  c->FmtpLine = std::move(fmtp);
  return c;
}

// The arrays follow a fixed head of 23 bytes, whose last byte is their count.
constexpr size_t kArraysAt = 23;

}  // namespace

core::CodecPtr AVCCToCodec(Bytes avcc) {
  std::string fmtp = "profile-id=1";
  annexb::WalkAVCC(avcc, [&](Bytes unit) {
    if (unit.empty()) return true;
    switch (UnitType(unit[0])) {
      case kNALUTypeVPS: fmtp += ";sprop-vps=" + h264::Base64(unit); break;
      case kNALUTypeSPS: fmtp += ";sprop-sps=" + h264::Base64(unit); break;
      case kNALUTypePPS: fmtp += ";sprop-pps=" + h264::Base64(unit); break;
      default: break;
    }
    return true;
  });
  return NewCodec(std::move(fmtp));
}

// Arrays are taken by position as VPS, SPS and PPS, each with exactly one unit. At the first one
// that does not fit, reading stops and the sets found so far are returned, the others staying
// empty.
std::optional<Config> DecodeConfig(Bytes b) {
  if (b.size() < kArraysAt) return std::nullopt;
  Config c;
  c.profile.assign(b.begin() + 1, b.begin() + 4);
  std::vector<uint8_t>* sets[] = {&c.sets.vps, &c.sets.sps, &c.sets.pps};
  size_t at = kArraysAt;
  for (auto* set : sets) {
    // An array opens with five bytes: type, two for the unit count, two for the unit length. `at`
    // never passes the end, so the subtraction cannot wrap.
    if (b.size() - at < 5 || b[at + 1] != 0 || b[at + 2] != 1) break;
    const size_t n = (size_t{b[at + 3]} << 8) | b[at + 4];
    if (b.size() - at - 5 < n) break;
    set->assign(b.begin() + static_cast<ptrdiff_t>(at + 5),
                b.begin() + static_cast<ptrdiff_t>(at + 5 + n));
    at += 5 + n;
  }
  return c;
}

std::vector<uint8_t> EncodeConfig(Bytes vps, Bytes sps, Bytes pps) {
  // sps[5] is read below, hence the minimum of 6. The 38 is the head of 23 plus three array
  // headers of 5, and the total limit keeps each unit's length within its two bytes.
  if (vps.empty() || pps.empty() || sps.size() < 6 ||
      vps.size() + sps.size() + pps.size() + 38 > 0xFFFF) {
    return {};
  }
  std::vector<uint8_t> out(kArraysAt, 0);
  out.reserve(vps.size() + sps.size() + pps.size() + 38);
  out[0] = 1;
  out[1] = sps[3];
  out[2] = sps[4];
  out[3] = sps[5];
  // The low two bits store the AVCC length size less one, so 3 means four-byte lengths.
  out[21] = 3;
  out[22] = 3;
  for (Bytes unit : {vps, sps, pps}) {
    out.push_back(UnitType(unit[0]));
    out.push_back(0);
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(unit.size() >> 8));
    out.push_back(static_cast<uint8_t>(unit.size()));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

core::CodecPtr ConfigToCodec(Bytes record) {
  std::string fmtp = "profile-id=1";
  // A record too short to decode still gives a codec, with only the profile in its line.
  if (auto c = DecodeConfig(record)) {
    if (!c->sets.vps.empty()) fmtp += ";sprop-vps=" + h264::Base64(c->sets.vps);
    if (!c->sets.sps.empty()) fmtp += ";sprop-sps=" + h264::Base64(c->sets.sps);
    if (!c->sets.pps.empty()) fmtp += ";sprop-pps=" + h264::Base64(c->sets.pps);
  }
  return NewCodec(std::move(fmtp));
}

core::HandlerFunc RepairAVCC(const core::Codec& codec, core::HandlerFunc next) {
  const ParameterSets ps = GetParameterSet(codec.FmtpLine);
  // Built once, when the handler is made, so later changes to the codec's line have no effect on
  // it.
  std::vector<uint8_t> prefix = h264::JoinNALU({ps.vps, ps.sps, ps.pps});
  return [prefix = std::move(prefix), next = std::move(next)](const core::PacketPtr& p) {
    if (!prefix.empty() && IsIRAP(NALUType(p->Payload))) {
      // The joined bytes go out in the packet from WithPayload; the payload of `p` itself is left
      // as it was.
      next(h264::WithPayload(*p, h264::Join(prefix, p->Payload)));
      return;
    }
    next(p);
  };
}

}  // namespace vidaro::h265
