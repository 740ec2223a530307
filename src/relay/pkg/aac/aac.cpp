// AAC: ADTS headers and AudioSpecificConfig.

#include "relay/pkg/aac/aac.h"

#include <cstdio>
#include <memory>
#include <random>

#include "relay/core/bytes.h"

namespace vidaro::aac {
namespace {

// Reads and builds the small headers around AAC audio and moves frames between ADTS and RFC 3640
// form. The codec functions put the configuration as hex into FmtpLine; RTPToCodec only finds the
// first access unit and leaves the rest to ADTSToCodec. RTPPay and RTPDepay wrap a next handler
// and keep their running counter behind a shared pointer, so copies of one returned handler
// continue the same count. The 4-bit frequency index of both header kinds is the position in this
// table, so its order is fixed.
constexpr uint32_t kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};

// MSB-first reading that reports running past the end instead of reading there.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> b) : b_(b) {}
  // After a failed read pos_ stays at the end, so each later read of one bit or more fails too,
  // and a caller can test failed() once after a whole series.
  uint32_t Read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= b_.size() * 8) {
        failed_ = true;
        return 0;
      }
      v = v << 1 | ((b_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
      ++pos_;
    }
    return v;
  }
  bool failed() const { return failed_; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
  bool failed_ = false;
};

std::string HexLower(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

// Gives 0 to 32766. RTPPay increments before use, so its first packet carries 1 to 32767 and the
// 16-bit wrap is at least half the range away.
uint16_t RandomStart() { return static_cast<uint16_t>(std::random_device{}() % 32767); }

}  // namespace

uint32_t SampleRate(uint8_t index) {
  return index < std::size(kSampleRates) ? kSampleRates[index] : 0;
}

core::CodecPtr ConfigToCodec(std::span<const uint8_t> conf) {
  BitReader rd(conf);
  uint32_t object_type = rd.Read(5);
  // 31 is the escape value: type 39 is stored as 31 followed by 6 bits holding 7.
  if (object_type == 31) object_type = 32 + rd.Read(6);
  const uint32_t index = rd.Read(4);
  const uint32_t rate = index == 15 ? rd.Read(24) : SampleRate(static_cast<uint8_t>(index));
  const uint32_t channels = rd.Read(4);
  if (rd.failed()) return nullptr;
  auto c = std::make_shared<core::Codec>();
  if (object_type == 2 || object_type == 23 || object_type == 39) {
    c->Name = "MPEG4-GENERIC";
  } else {
    char name[16];
    std::snprintf(name, sizeof name, "AAC-%X", object_type);
    c->Name = name;
  }
  c->ClockRate = rate;
  c->Channels = static_cast<uint8_t>(channels);
  c->FmtpLine = kFmtpPrefix + HexLower(conf);
  c->PayloadType = core::kPayloadTypeRaw;
  return c;
}

bool IsADTS(std::span<const uint8_t> b) {
  // The mask leaves out the MPEG version bit and protection_absent, so F0, F1, F8 and F9 pass as
  // the second byte, while nonzero layer bits are refused.
  return b.size() >= 8 && b[0] == 0xFF && (b[1] & 0xF6) == 0xF0;
}

size_t ADTSHeaderSize(std::span<const uint8_t> b) {
  return (b[1] & 0x01) != 0 ? kADTSHeaderSize : kADTSHeaderSize + 2;
}

core::CodecPtr ADTSToCodec(std::span<const uint8_t> b) {
  if (!IsADTS(b)) return nullptr;
  const uint8_t profile = b[2] >> 6;
  const uint8_t index = (b[2] >> 2) & 0x0F;
  const uint8_t channels = static_cast<uint8_t>((b[2] & 1) << 2 | b[3] >> 6);
  // 5 bits object type, 4 bits frequency index, 4 bits channels, 3 zero bits.
  const uint16_t conf = static_cast<uint16_t>((profile + 1) << 11 | index << 7 | channels << 3);
  // Profile 1, index 4 and 2 channels give 0x1000 | 0x200 | 0x10 = 0x1210, written as "1210". The
  // ADTS profile field is the object type minus one, hence the + 1 above.
  const uint8_t bytes[2] = {static_cast<uint8_t>(conf >> 8), static_cast<uint8_t>(conf)};
  auto c = std::make_shared<core::Codec>();
  c->Name = "MPEG4-GENERIC";
  c->ClockRate = SampleRate(index);
  c->Channels = channels;
  c->FmtpLine = kFmtpPrefix + HexLower(bytes);
  c->PayloadType = 0;
  return c;
}

core::CodecPtr RTPToCodec(std::span<const uint8_t> payload) {
  if (payload.size() < 2) return nullptr;
  // The length field counts bits: 16 bits mean one 2-byte header, so the first unit starts at 2 +
  // 2 = 4.
  const size_t start = 2 + size_t{core::Get16(payload.data())} / 8;
  if (payload.size() < start) return nullptr;
  return ADTSToCodec(payload.subspan(start));
}

size_t ADTSFrameLength(std::span<const uint8_t> b) {
  if (b.size() < 6) return 0;
  return (size_t{b[3]} & 0x03) << 11 | size_t{b[4]} << 3 | b[5] >> 5;
}

std::vector<uint8_t> ADTStoRTP(std::span<const uint8_t> frames) {
  std::vector<uint16_t> sizes;
  size_t at = 0;
  // 16 bits of AU-headers-length hold at most 4095 headers.
  while (frames.size() - at > kADTSHeaderSize && sizes.size() < 4095) {
    const size_t n = ADTSFrameLength(frames.subspan(at));
    // A length of 0 would keep the loop on the same spot, and one past the end would wrap the
    // unsigned subtraction in the loop condition.
    if (n < ADTSHeaderSize(frames.subspan(at)) || n > frames.size() - at) break;
    sizes.push_back(static_cast<uint16_t>(n));
    at += n;
  }
  std::vector<uint8_t> out;
  out.reserve(2 + sizes.size() * 2 + at);
  const uint16_t bits = static_cast<uint16_t>(sizes.size() * 16);
  core::Append16(out, bits);
  for (uint16_t n : sizes) core::Append16(out, static_cast<uint16_t>(n << 3));  // index 0
  out.insert(out.end(), frames.begin(), frames.begin() + static_cast<ptrdiff_t>(at));
  return out;
}

core::HandlerFunc RTPPay(core::HandlerFunc next) {
  auto seq = std::make_shared<uint16_t>(RandomStart());
  return [next = std::move(next), seq](const core::PacketPtr& p) {
    if (p->Version != 0) return next(p);
    // A 13-bit AU size cannot describe a longer frame.
    if (p->Payload.size() > kMaxUnitSize) return;
    // At most 8191 << 3 = 65528, so the size fits in 16 bits above the three index bits, which
    // stay 0.
    const uint16_t size = static_cast<uint16_t>(p->Payload.size() << 3);
    auto out = std::make_shared<core::Packet>();
    out->Version = 2;
    out->Marker = true;
    out->SequenceNumber = ++*seq;
    out->Timestamp = p->Timestamp;
    out->Payload.reserve(4 + p->Payload.size());
    out->Payload = {0x00, 0x10, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    out->Payload.insert(out->Payload.end(), p->Payload.begin(), p->Payload.end());
    next(out);
  };
}

core::HandlerFunc RTPDepay(core::HandlerFunc next) {
  // Counts units instead of following the incoming timestamps: the first unit sent gets 1024, the
  // next 2048.
  auto ts = std::make_shared<uint32_t>(0);
  return [next = std::move(next), ts](const core::PacketPtr& p) {
    std::span<const uint8_t> b = p->Payload;
    auto send = [&](std::span<const uint8_t> unit) {
      if (IsADTS(unit)) {
        const size_t header = ADTSHeaderSize(unit);
        if (unit.size() < header) return;  // a CRC the unit has no room for
        unit = unit.subspan(header);
      }
      *ts += kSamplesPerFrame;
      auto out = std::make_shared<core::Packet>(*p);
      out->Version = 0;
      out->Timestamp = *ts;
      out->Payload.assign(unit.begin(), unit.end());
      next(out);
    };
    // A bare ADTS frame starts with 0xFFF, which read as a bit count claims at least 8190 bytes of
    // headers. With the 2-byte length field that exceeds the 8191 bytes a frame can have, so a
    // single frame fails the test below and reaches the ADTS check at the end.
    const size_t headers = b.size() >= 2 ? size_t{core::Get16(b.data())} / 8 : 0;
    if (b.size() >= 2 && b.size() >= 2 + headers) {
      std::span<const uint8_t> data = b.subspan(2 + headers);
      for (size_t h = 0; h + 2 <= headers; h += 2) {
        const size_t size = core::Get16(&b[2 + h]) >> 3;
        if (data.size() < size) break;
        if (size > 0) send(data.first(size));
        data = data.subspan(size);
      }
      return;
    }
    if (IsADTS(b)) send(b);
  };
}

}  // namespace vidaro::aac
