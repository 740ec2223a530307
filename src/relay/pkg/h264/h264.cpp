// H.264 key frames, parameter sets from fmtp lines, codecs, decoder configurations, AVCC repair.
#include "relay/pkg/h264/h264.h"

#include <cctype>

#include "relay/pkg/h264/annexb/annexb.h"
#include "relay/pkg/h264/text.h"

namespace vidaro::h264 {

// The first slice of type 1 or 5 decides and ends the walk; parameter sets, SEI and empty units
// ahead of it are passed over. Data without such a slice is no key frame.
bool IsKeyframe(Bytes avcc) {
  bool key = false;
  annexb::WalkAVCC(avcc, [&](Bytes unit) {
    if (unit.empty()) return true;
    const uint8_t t = unit[0] & 0x1F;
    if (t == kNALUTypeIFrame) key = true;
    return t != kNALUTypeIFrame && t != kNALUTypePFrame;
  });
  return key;
}

std::vector<uint8_t> Join(Bytes a, Bytes b) {
  std::vector<uint8_t> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::vector<uint8_t> JoinNALU(std::initializer_list<Bytes> units) {
  std::vector<uint8_t> out;
  for (Bytes u : units) {
    // A missing parameter set thus leaves no zero length behind, and two missing sets give an
    // empty result, which RepairAVCC tests for.
    if (u.empty()) continue;
    annexb::AppendLength(out, u.size());
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

ParameterSets GetParameterSet(std::string_view fmtp) {
  const std::string_view s = Between(fmtp, "sprop-parameter-sets=", ";");
  const size_t comma = s.find(',');
  if (comma == std::string_view::npos) return {};
  return {DecodeBase64(s.substr(0, comma)), DecodeBase64(s.substr(comma + 1))};
}

// Takes the three bytes after the SPS header when the line has parameter sets, else the
// profile-level-id. An SPS that decodes to under 4 bytes leads to the default, not to the
// profile-level-id.
std::string GetProfileLevelID(std::string_view fmtp) {
  std::vector<uint8_t> b;
  if (!fmtp.empty()) {
    const std::string_view sps = Between(fmtp, "sprop-parameter-sets=", ",");
    if (!sps.empty()) {
      auto decoded = DecodeBase64(sps);
      if (decoded.size() >= 4) b.assign(decoded.begin() + 1, decoded.begin() + 4);
    } else {
      auto decoded = DecodeHex(Between(fmtp, "profile-level-id=", ";"));
      if (decoded.size() == 3) b = std::move(decoded);
    }
  }
  if (b.empty()) return "640029";
  // Each byte is normalised by itself: 42 C0 1F becomes 42001F, and 64 00 33 becomes 640029.
  if (b[0] != 0x42 && b[0] != 0x4D) b[0] = 0x64;
  if (b[1] != 0x40 && b[1] != 0xE0) b[1] = 0x00;
  if (b[2] != 0x1E && b[2] != 0x1F && b[2] != 0x28) b[2] = 0x29;
  std::string out = HexLower(b);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

namespace {

core::CodecPtr NewCodec(std::string fmtp) {
  auto c = std::make_shared<core::Codec>();
  c->Name = "H264";
  c->ClockRate = kClockRate;
  c->PayloadType = core::kPayloadTypeRaw;
  c->FmtpLine = std::move(fmtp);
  return c;
}

// A 2-byte length and that many bytes at `*at`; nothing (and the walk ends) when it runs past
// the end.
std::optional<Bytes> ReadSized(Bytes b, size_t* at) {
  // Needs `*at` to be no greater than the size, which holds because it moves only past bytes that
  // were checked.
  if (b.size() - *at < 2) return std::nullopt;
  const size_t n = (size_t{b[*at]} << 8) | b[*at + 1];
  if (b.size() - *at - 2 < n) return std::nullopt;
  Bytes v = b.subspan(*at + 2, n);
  *at += 2 + n;
  return v;
}

// The length has 16 bits; EncodeConfig turns away longer units before calling this.
void PutSized(std::vector<uint8_t>& out, Bytes unit) {
  out.push_back(static_cast<uint8_t>(unit.size() >> 8));
  out.push_back(static_cast<uint8_t>(unit.size()));
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

// Builds the fmtp text in the order of the units: the SPS opens the sprop-parameter-sets value and
// the PPS continues it after a comma, the form GetParameterSet reads back.
core::CodecPtr AVCCToCodec(Bytes avcc) {
  std::string fmtp = "packetization-mode=1";
  annexb::WalkAVCC(avcc, [&](Bytes unit) {
    if (unit.empty()) return true;
    const uint8_t t = unit[0] & 0x1F;
    // Bytes 1 to 3 are read for the profile-level-id, so a shorter SPS is passed over.
    if (t == kNALUTypeSPS && unit.size() >= 4) {
      fmtp += ";profile-level-id=" + HexLower(unit.subspan(1, 3)) + ";sprop-parameter-sets=" +
              Base64(unit);
    } else if (t == kNALUTypePPS) {
      fmtp += "," + Base64(unit);
    }
    return true;
  });
  return NewCodec(std::move(fmtp));
}

// A record cut short after its first six bytes still gives a Config, with whatever was read up to
// the cut; callers must expect empty sets.
std::optional<Config> DecodeConfig(Bytes b) {
  if (b.size() < 6 || b[0] != 1) return std::nullopt;
  Config c;
  c.profile.assign(b.begin() + 1, b.begin() + 4);
  size_t at = 6;
  // The low five bits hold the number of SPS units. The walk passes over all of them, though only
  // the first is kept, because the PPS count stands behind the last.
  for (int n = b[5] & 0x1F, i = 0; i < n; ++i) {
    auto sps = ReadSized(b, &at);
    if (!sps) return c;
    if (i == 0) c.sps.assign(sps->begin(), sps->end());
  }
  // The record may end right after the SPS units, with no PPS count to read.
  if (at >= b.size()) return c;
  for (int n = b[at++], i = 0; i < n; ++i) {
    auto pps = ReadSized(b, &at);
    if (!pps) return c;
    if (i == 0) c.pps.assign(pps->begin(), pps->end());
  }
  return c;
}

std::vector<uint8_t> EncodeConfig(Bytes sps, Bytes pps) {
  // Three bytes of the SPS are copied into the record, and both sizes must fit 16 bits. An empty
  // result reports the refusal; an empty PPS is accepted and written with length 0.
  if (sps.size() < 4 || sps.size() > 0xFFFF || pps.size() > 0xFFFF) return {};
  // Version 1, then profile, constraint flags and level from the SPS. The low two bits of 0xFF
  // give the unit length size less one, 3 for the 4-byte lengths used here; the low five bits of
  // 0xE1 give one SPS.
  std::vector<uint8_t> out = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
  // Eleven bytes besides the units: six of head, two 2-byte lengths and the PPS count.
  out.reserve(sps.size() + pps.size() + 11);
  PutSized(out, sps);
  out.push_back(1);
  PutSized(out, pps);
  return out;
}

// Always returns a codec: an unreadable record leaves only the packetization mode in its fmtp.
core::CodecPtr ConfigToCodec(Bytes record) {
  std::string fmtp = "packetization-mode=1";
  if (auto c = DecodeConfig(record)) {
    fmtp += ";profile-level-id=" + HexLower(c->profile);
    // Both or neither, since the value is a pair split at the comma.
    if (!c->sps.empty() && !c->pps.empty()) {
      fmtp += ";sprop-parameter-sets=" + Base64(c->sps) + "," + Base64(c->pps);
    }
  }
  return NewCodec(std::move(fmtp));
}

// Copies field by field, so the old payload, possibly a whole frame, is not copied just to be
// replaced. A field added to the packet has to be added here too.
std::shared_ptr<core::Packet> WithPayload(const core::Packet& p, std::vector<uint8_t> payload) {
  auto out = std::make_shared<core::Packet>();
  out->Version = p.Version;
  out->Padding = p.Padding;
  out->Marker = p.Marker;
  out->PayloadType = p.PayloadType;
  out->SequenceNumber = p.SequenceNumber;
  out->Timestamp = p.Timestamp;
  out->SSRC = p.SSRC;
  out->CSRC = p.CSRC;
  out->Extension = p.Extension;
  out->ExtensionProfile = p.ExtensionProfile;
  out->ExtensionPayload = p.ExtensionPayload;
  out->Payload = std::move(payload);
  return out;
}

core::HandlerFunc RepairAVCC(const core::Codec& codec, core::HandlerFunc next) {
  // Done once at set-up: the sets come from the fmtp line as it is now, and later changes to the
  // codec don't reach the handler.
  const ParameterSets ps = GetParameterSet(codec.FmtpLine);
  std::vector<uint8_t> prefix = JoinNALU({ps.sps, ps.pps});
  return [prefix = std::move(prefix), next = std::move(next)](const core::PacketPtr& p) {
    // Only the first unit is looked at, so a frame that already opens with its own SPS goes on
    // unchanged.
    if (!prefix.empty() && NALUType(p->Payload) == kNALUTypeIFrame) {
      // The longer frame travels in a new packet; the one passed in keeps its payload.
      next(WithPayload(*p, Join(prefix, p->Payload)));
      return;
    }
    next(p);
  };
}

}  // namespace vidaro::h264
