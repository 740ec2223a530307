// The fragmented MP4 muxer: init segment and fragments.

#include <cctype>
#include <string>

#include "relay/pkg/h264/h264.h"
#include "relay/pkg/h264/sps.h"
#include "relay/pkg/h265/h265.h"
#include "relay/pkg/h265/sps.h"
#include "relay/pkg/mp4/iso.h"
#include "relay/pkg/mp4/mp4.h"

namespace vidaro::mp4 {

namespace {

using V = std::vector<uint8_t>;

// Parameter sets that describe a 128 x 96 H.264 picture and a 2560 x 1440 H.265 one, for
// tracks whose description carries none.
const V kH264SPS = {0x67, 0x42, 0x00, 0x0A, 0xF8, 0x41, 0xA2};
const V kH264PPS = {0x68, 0xCE, 0x38, 0x80};
const V kH265VPS = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x40, 0x00, 0x00, 0x03, 0x00,
                    0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x99, 0xAC, 0x09};
const V kH265SPS = {0x42, 0x01, 0x01, 0x01, 0x40, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03,
                    0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x99, 0xA0, 0x01, 0x40,
                    0x20, 0x05, 0xA1, 0xFE, 0x5A, 0xEE, 0x46, 0xC1, 0xAE, 0x55, 0x04};
const V kH265PPS = {0x44, 0x01, 0xC0, 0x73, 0xC0, 0x4C, 0x90};

constexpr uint16_t kDefaultWidth = 1920, kDefaultHeight = 1080;
constexpr uint32_t kAACFrame = 1024;  // samples per AAC access unit

// Returns an empty view when `from` is missing. When `to` is missing, find gives npos and substr
// takes everything to the end, so a value that closes the line needs no separator.
std::string_view Between(std::string_view s, std::string_view from, std::string_view to) {
  const size_t i = s.find(from);
  if (i == std::string_view::npos) return {};
  s.remove_prefix(i + from.size());
  return s.substr(0, s.find(to));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<V> DecodeHex(std::string_view s) {
  V out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = HexDigit(s[i]);
    if (hi < 0) return Error("encoding/hex: invalid byte: " + std::string(1, s[i]));
    // Checked after the first digit of the pair, so "12x" reports the invalid byte and "123" the
    // odd length. Empty text decodes to an empty result without an error.
    if (i + 1 == s.size()) return Error("encoding/hex: odd length hex string");
    const int lo = HexDigit(s[i + 1]);
    if (lo < 0) return Error("encoding/hex: invalid byte: " + std::string(1, s[i + 1]));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Returns a reference to one of its arguments, so both must outlive the result; a temporary passed
// here would dangle.
const V& Or(const V& v, const V& fallback) { return v.empty() ? fallback : v; }

// Does no bounds check: the caller makes sure that four bytes exist at `at`.
uint32_t BE32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

}  // namespace

// Steps over the length-prefixed units, passing parameter sets and other non-slice types, until
// one of the tested slice types decides. Codecs other than H264 and H265 count every sample as a
// sync sample.
uint32_t SampleFlags(std::string_view codec, std::span<const uint8_t> avcc) {
  const bool h264 = codec == "H264";
  if (!h264 && codec != "H265") return iso::kSampleIsKey;
  // A unit or a remainder of four bytes or fewer has no type byte: not a sync sample.
  for (size_t i = 0; avcc.size() - i > 4;) {
    // The type sits in the first byte after the 4-byte length: 0x65 gives 5 in H.264, and 0x26
    // gives 19 in H.265.
    const uint8_t type = h264 ? avcc[i + 4] & 0x1F : (avcc[i + 4] >> 1) & 0x3F;
    if (h264) {
      if (type == h264::kNALUTypeIFrame) return iso::kSampleIsKey;
      if (type == h264::kNALUTypePFrame) return iso::kSampleIsNotKey;
    } else {
      if (h265::IsIRAP(type)) return iso::kSampleIsKey;
      if (type == h265::kNALUTypePFrame) return iso::kSampleIsNotKey;
    }
    const uint32_t len = BE32(avcc, i);
    // Comparing with what is left, instead of adding to i first, keeps a huge length from
    // overflowing. It also keeps i below the payload size, so the unsigned subtraction in the loop
    // condition cannot wrap.
    if (len >= avcc.size() - i - 4) break;  // no unit after this one
    i += 4 + len;
  }
  return iso::kSampleIsNotKey;
}

void Muxer::AddTrack(core::CodecPtr codec) { tracks_.push_back(Track{std::move(codec)}); }

// Keeps the tracks and restarts only the numbering and the clocks, so the next fragment is number
// 1 with decode time 0.
void Muxer::Reset() {
  index_ = 0;
  for (auto& t : tracks_) {
    t.dts = 0;
    t.pts = 0;
    t.last = 0;
  }
}

Result<std::vector<uint8_t>> Muxer::GetInit() const {
  iso::Movie mv(1024);
  mv.WriteFileType();
  mv.StartAtom("moov");
  mv.WriteMovieHeader();
  for (size_t i = 0; i < tracks_.size(); ++i) {
    const core::Codec& c = *tracks_[i].codec;
    const auto id = static_cast<uint32_t>(i + 1);
    Status s;
    if (c.Name == "MPEG4-GENERIC") {
      // A format line without "config=" yields an empty configuration, not an error; only bad hex
      // stops the segment.
      auto conf = DecodeHex(Between(c.FmtpLine, "config=", ";"));
      if (!conf) return conf.error();
      s = mv.WriteAudioTrack(id, c.Name, c.ClockRate, c.Channels, *conf);
    } else if (c.Name == "OPUS" || c.Name == "PCMA" || c.Name == "PCMU" || c.Name == "FLAC" ||
               c.Name == "MPA") {
      s = mv.WriteAudioTrack(id, c.Name, c.ClockRate, c.Channels, {});
    } else if (c.Name == "H264") {
      const auto sets = h264::GetParameterSet(c.FmtpLine);
      const V& sps = Or(sets.sps, kH264SPS);
      const V& pps = Or(sets.pps, kH264PPS);
      uint16_t w = kDefaultWidth, h = kDefaultHeight;
      // An SPS that does not decode leaves the default 1920 x 1080 in the boxes, while the same
      // SPS still goes into the codec configuration.
      if (auto d = h264::DecodeSPS(sps)) {
        w = d->Width();
        h = d->Height();
      }
      s = mv.WriteVideoTrack(id, c.Name, c.ClockRate, w, h, h264::EncodeConfig(sps, pps));
    } else if (c.Name == "H265") {
      const auto sets = h265::GetParameterSet(c.FmtpLine);
      const V& vps = Or(sets.vps, kH265VPS);
      const V& sps = Or(sets.sps, kH265SPS);
      const V& pps = Or(sets.pps, kH265PPS);
      uint16_t w = kDefaultWidth, h = kDefaultHeight;
      if (auto d = h265::DecodeSPS(sps)) {
        w = d->Width();
        h = d->Height();
      }
      s = mv.WriteVideoTrack(id, c.Name, c.ClockRate, w, h, h265::EncodeConfig(vps, sps, pps));
    }
    if (!s) return s.error();
  }
  mv.StartAtom("mvex");
  for (size_t i = 0; i < tracks_.size(); ++i) mv.WriteTrackExtend(static_cast<uint32_t>(i + 1));
  mv.EndAtom();
  mv.EndAtom();
  // Bytes returns a reference, so without the move the whole buffer would be copied.
  return std::move(mv.Bytes());
}

std::vector<uint8_t> Muxer::GetPayload(uint8_t track, const core::Packet& p) {
  // Leaves before the counter moves, so an unknown track makes no hole in the fragment numbers.
  if (track >= tracks_.size()) return {};
  Track& t = tracks_[track];
  const core::Codec& c = *t.codec;
  index_++;
  // The time since the previous packet serves as this sample's duration. Unsigned arithmetic
  // carries it over a wrap of the clock: from 0xFFFFFF00 to 0x100 is 0x200. A clock that steps
  // back gives a huge value instead, which the gap branch below catches. The first packet is
  // measured from 0 and usually ends up there too.
  uint32_t duration = p.Timestamp - t.pts;
  t.pts = p.Timestamp;
  uint32_t flags = iso::kSampleIsKey;
  if (c.Name == "MPEG4-GENERIC") {
    // AAC ignores the timestamp difference and keeps the sync sample flag set above.
    duration = kAACFrame;
  } else {
    flags = SampleFlags(c.Name, p.Payload);
  }
  // About a millisecond: 91 ticks at 90000, 9 at 8000. The added 1 keeps it above zero for clock
  // rates under 1000.
  const uint32_t short_step = c.ClockRate / 1000 + 1;
  if (duration == 0) {
    // Two samples at one time: a short step, taken back from the next duration.
    duration = short_step;
    // With timestamps T, T and T + 3000 at 90 kHz, the second sample lasts 91 and the third 3000 -
    // 91 = 2909, so together they still advance the decode time by 3000.
    t.pts += duration;
  } else if (duration > c.ClockRate) {
    // A gap of over a second, or a clock that went back or restarted: never a wrapped
    // duration; the track goes on at its last pace from the new time.
    duration = t.last != 0 ? t.last : short_step;
  } else {
    t.last = duration;
  }
  iso::Movie mv(p.Payload.size() + 1024);
  // The fragment carries the decode time from before this sample; it is advanced only after
  // writing. Being a sum of durations, it never runs backwards when packet timestamps do.
  // ExtensionProfile serves as the composition offset.
  mv.WriteMovieFragment(index_, static_cast<uint32_t>(track) + 1, duration,
                        static_cast<uint32_t>(p.Payload.size()), flags, t.dts,
                        static_cast<int32_t>(p.ExtensionProfile));
  mv.WriteData(p.Payload);
  t.dts += duration;
  return std::move(mv.Bytes());
}

}  // namespace vidaro::mp4
