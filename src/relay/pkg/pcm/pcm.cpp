// PCM and G.711 conversions, resampling and channel changes, and FLAC frames of PCM.
#include "relay/pkg/pcm/pcm.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

namespace vidaro::pcm {
namespace {

// Names are compared exactly, case included. Transcode checks both names here first, because
// Decode and Encode treat whatever is not L16, PCML or PCMA as PCMU.
bool Known(const std::string& name) {
  return name == "L16" || name == "PCML" || name == "PCMA" || name == "PCMU";
}

std::vector<int16_t> Decode(const std::string& name, std::span<const uint8_t> b) {
  std::vector<int16_t> out;
  if (name == "L16" || name == "PCML") {
    const bool big = name == "L16";
    out.reserve(b.size() / 2);
    // L16 has the high byte first, PCML the low byte: 0x12 0x34 reads as 0x1234 or 0x3412. An odd
    // last byte is dropped.
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
      out.push_back(static_cast<int16_t>(big ? b[i] << 8 | b[i + 1] : b[i + 1] << 8 | b[i]));
    }
  } else {
    const bool alaw = name == "PCMA";
    out.reserve(b.size());
    for (uint8_t c : b) out.push_back(alaw ? PCMAtoPCM(c) : PCMUtoPCM(c));
  }
  return out;
}

// The reverse of Decode, with the same byte orders: two bytes a sample for linear names, one for
// G.711.
std::vector<uint8_t> Encode(const std::string& name, std::span<const int16_t> s) {
  std::vector<uint8_t> out;
  if (name == "L16" || name == "PCML") {
    const bool big = name == "L16";
    out.reserve(s.size() * 2);
    for (int16_t v : s) {
      const auto u = static_cast<uint16_t>(v);
      out.push_back(static_cast<uint8_t>(big ? u >> 8 : u));
      out.push_back(static_cast<uint8_t>(big ? u : u >> 8));
    }
  } else {
    const bool alaw = name == "PCMA";
    out.reserve(s.size());
    for (int16_t v : s) out.push_back(alaw ? PCMtoPCMA(v) : PCMtoPCMU(v));
  }
  return out;
}

// Position of the highest set bit (v > 0).
int HighBit(uint32_t v) { return 31 - std::countl_zero(v); }

// -32768 has no positive 16-bit counterpart, so it is negated in 32 bits and capped at 32767. That
// keeps the result within 15 bits, and the segment numbers of the encoders within 7.
uint32_t Magnitude(int16_t s) {
  return s < 0 ? std::min<uint32_t>(static_cast<uint32_t>(-int32_t{s}), 32767)
               : static_cast<uint32_t>(s);
}

// Entry i is the CRC of the single byte i, high bit first, polynomial 0x07. Entry 1 shifts up to
// 0x80 in seven steps, and the eighth yields 0x07. The static is built once, on first use, also
// with several threads.
const std::array<uint8_t, 256>& Crc8Table() {
  static const std::array<uint8_t, 256> t = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
      uint8_t c = static_cast<uint8_t>(i);
      for (int b = 0; b < 8; ++b) c = static_cast<uint8_t>(c & 0x80 ? c << 1 ^ 0x07 : c << 1);
      t[i] = c;
    }
    return t;
  }();
  return t;
}

const std::array<uint16_t, 256>& Crc16Table() {
  static const std::array<uint16_t, 256> t = [] {
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
      // The byte starts in the high half, since this CRC too runs high bit first; the polynomial
      // is 0x8005.
      uint16_t c = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>(c & 0x8000 ? c << 1 ^ 0x8005 : c << 1);
      t[i] = c;
    }
    return t;
  }();
  return t;
}

// FLAC's UTF-8-like coding of a frame's first sample number.
void PutCodedNumber(std::vector<uint8_t>& b, uint64_t v) {
  if (v < 0x80) {
    b.push_back(static_cast<uint8_t>(v));
    return;
  }
  // n bytes carry 5n + 1 bits, so two bytes reach up to 2047 and 2048 takes three.
  int n = 2;  // total bytes
  while (n < 7 && v >= (uint64_t{1} << (5 * n + 1))) ++n;
  // Sets n leading one bits, 0xC0 for two bytes. The value 200 is coded as 0xC3 0x88: its top bits
  // 3 in the lead byte, its low six bits 8 in the next.
  const uint8_t lead_mask = static_cast<uint8_t>(0xFF00 >> n);
  b.push_back(static_cast<uint8_t>(lead_mask | (v >> (6 * (n - 1)))));
  for (int i = n - 2; i >= 0; --i)
    b.push_back(static_cast<uint8_t>(0x80 | ((v >> (6 * i)) & 0x3F)));
}

// The 4-bit rate code of a FLAC frame header. Rates without a case give -1, on which FLACEncoder
// returns an empty handler.
int FlacRateCode(uint32_t rate) {
  switch (rate) {
    case 8000:
      return 4;
    case 16000:
      return 5;
    case 22050:
      return 6;
    case 24000:
      return 7;
    case 32000:
      return 8;
    case 44100:
      return 9;
    case 48000:
      return 10;
    case 96000:
      return 11;
    default:
      return -1;
  }
}

}  // namespace

// 0 marks a codec that is not PCM; callers that divide by the result must rule that out first.
int BytesPerSample(const core::Codec& codec) {
  if (codec.Name == "L16" || codec.Name == "PCML") return 2;
  if (codec.Name == "PCMA" || codec.Name == "PCMU") return 1;
  return 0;
}

int BytesPerFrame(const core::Codec& codec) {
  const int n = BytesPerSample(codec);
  // A channel count of 0 is taken as mono.
  return codec.Channels > 1 ? n * codec.Channels : n;
}

// The XOR undoes the bit inversion of A-law; after it, a set top bit means positive. Segment 0 is
// linear, and higher ones double the step each time. 0xFA becomes 0xAF: segment 2, (240 + 264) <<
// 1 = 1008.
int16_t PCMAtoPCM(uint8_t a) {
  a ^= 0x55;
  int t = (a & 0x0F) << 4;
  const int seg = (a & 0x70) >> 4;
  if (seg == 0) {
    t += 8;
  } else {
    t = (t + 0x108) << (seg - 1);
  }
  return static_cast<int16_t>(a & 0x80 ? t : -t);
}

int16_t PCMUtoPCM(uint8_t u) {
  // The negative zero of mu-law. The formula would give 0, which encodes to 0xFF; -1 encodes back
  // to 0x7F, so the code survives a round trip.
  if (u == 0x7F) return -1;
  const uint8_t v = static_cast<uint8_t>(~u);
  // The bias of 132 is part of the shifted value and is taken off again below. Code 0xCE inverts
  // to 0x31: (8 + 132) << 3 = 1120, less 132 is 988.
  const int t = (((v & 0x0F) << 3) + 132) << ((v & 0x70) >> 4);
  return static_cast<int16_t>(u & 0x80 ? t - 132 : 132 - t);
}

uint8_t PCMtoPCMA(int16_t s) {
  const uint32_t mag = Magnitude(s);
  const uint8_t sign = s < 0 ? 0x80 : 0;
  uint8_t code;
  if (mag < 256) {
    code = static_cast<uint8_t>(sign | mag >> 4);
  } else {
    // For 1000 the highest bit is 9, so the segment is 2 and the next four bits are 15: code 0x2F,
    // sent as 0xFA.
    const int seg = HighBit(mag) - 7;  // bit 8 is segment 1
    code = static_cast<uint8_t>(sign | seg << 4 | ((mag >> (seg + 3)) & 0x0F));
  }
  // 0x55 inverts alternate bits, and the extra 0x80 flips the sign bit, because A-law sets it for
  // positive samples.
  return code ^ 0xD5;
}

uint8_t PCMtoPCMU(int16_t s) {
  // The cap of 32635 makes the biased value at most 32767, so the segment cannot pass 7. For 1000
  // the sum is 1132: segment 3, low bits 1, and 0x31 inverted is 0xCE.
  const uint32_t mag = std::min<uint32_t>(Magnitude(s), 32635) + 132;
  const uint8_t sign = s < 0 ? 0x80 : 0;
  const int seg = HighBit(mag) - 7;  // bit 7 is segment 0
  return static_cast<uint8_t>(~(sign | seg << 4 | ((mag >> (seg + 3)) & 0x0F)));
}

std::vector<uint8_t> FlipEndian(std::span<const uint8_t> b) {
  // The size is rounded down to even, so an unpaired last byte is dropped.
  std::vector<uint8_t> out(b.size() & ~size_t{1});
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    out[i] = b[i + 1];
    out[i + 1] = b[i];
  }
  return out;
}

core::HandlerFunc LittleToBig(core::HandlerFunc next) {
  return [next = std::move(next)](const core::PacketPtr& p) {
    // Works on a copy, leaving the incoming packet as it was for its other holders.
    auto out = std::make_shared<core::Packet>(*p);
    out->Payload = FlipEndian(p->Payload);
    next(out);
  };
}

// Folds k_ input samples into one output. Sum and count outlive the call, so a group may span two
// packets. With k_ = 2, samples 10 and 20 give 15.
std::vector<int16_t> Downsample::operator()(std::span<const int16_t> in) {
  std::vector<int16_t> out;
  // Written as a negation so that NaN is refused along with zero and negative ratios.
  if (!(k_ > 0)) return out;
  out.reserve(static_cast<size_t>(std::ceil((static_cast<float>(in.size()) + count_) / k_)));
  for (int16_t s : in) {
    sum_ += s;
    count_ += 1;
    if (count_ >= k_) {
      out.push_back(static_cast<int16_t>(std::trunc(sum_ / k_)));
      sum_ = 0;
      // Subtracting rather than zeroing keeps the fraction: at k_ = 1.5 outputs follow the 2nd and
      // 3rd samples, then the pattern repeats, two out for three in.
      count_ -= k_;
    }
  }
  return out;
}

std::vector<int16_t> Upsample::operator()(std::span<const int16_t> in) {
  std::vector<int16_t> out;
  if (!(k_ > 0)) return out;
  out.reserve(static_cast<size_t>(std::ceil(k_ * static_cast<float>(in.size()))) + 1);
  for (int16_t s : in) {
    // Each input earns k_ outputs, and the rest, zero or negative, carries over to later samples
    // and calls. At 1.5, from zero credit, the first sample is written twice and the second once.
    credit_ += k_;
    while (credit_ > 0) {
      out.push_back(s);
      credit_ -= 1;
    }
  }
  return out;
}

// Builds the chain once and returns a function that runs it on each payload; an empty function
// means a codec name is not supported.
Conversion Transcode(const core::Codec& dst, const core::Codec& src) {
  if (!Known(dst.Name) || !Known(src.Name)) return {};
  struct Steps {
    std::optional<Downsample> mix, down;
    std::optional<Upsample> up, spread;
  };
  // The steps hold running state between payloads, so they sit behind a shared pointer: copies of
  // the returned function continue the same stream.
  auto st = std::make_shared<Steps>();
  // Interleaved channels are averaged to mono first, so that the resamplers see a single channel.
  if (src.Channels > 1) st->mix.emplace(static_cast<float>(src.Channels));
  // A rate of 0 counts as unknown and switches resampling off.
  if (src.ClockRate != 0 && dst.ClockRate != 0) {
    if (dst.ClockRate < src.ClockRate) {
      st->down.emplace(static_cast<float>(src.ClockRate) / static_cast<float>(dst.ClockRate));
    } else if (dst.ClockRate > src.ClockRate) {
      st->up.emplace(static_cast<float>(dst.ClockRate) / static_cast<float>(src.ClockRate));
    }
  }
  // Runs last and repeats each mono sample once per output channel.
  if (dst.Channels > 1) st->spread.emplace(static_cast<float>(dst.Channels));
  // The names are captured by value, because the codec references may be gone when the function
  // runs. Stereo L16 at 48000 to mono PCMA at 8000: 3840 bytes become 1920 samples, 960 after the
  // mix and 160 after the rate step.
  return [st, from = src.Name, to = dst.Name](std::span<const uint8_t> in) {
    std::vector<int16_t> s = Decode(from, in);
    if (st->mix) s = (*st->mix)(s);
    if (st->down) s = (*st->down)(s);
    if (st->up) s = (*st->up)(s);
    if (st->spread) s = (*st->spread)(s);
    return Encode(to, s);
  };
}

core::HandlerFunc TranscodeHandler(const core::Codec& dst, const core::Codec& src,
                                   core::HandlerFunc next) {
  Conversion convert = Transcode(dst, src);
  // Must come before the ratio: past this point both names are known, so the frame size it divides
  // by is not 0.
  if (!convert) return {};
  const float ratio =
      static_cast<float>(BytesPerFrame(dst)) / static_cast<float>(BytesPerFrame(src));
  auto ts = std::make_shared<uint32_t>(0);
  return
      [convert = std::move(convert), ratio, ts, next = std::move(next)](const core::PacketPtr& p) {
        *ts += static_cast<uint32_t>(static_cast<float>(p->Payload.size()) * ratio);
        auto out = std::make_shared<core::Packet>(*p);
        out->Payload = convert(p->Payload);
        out->Timestamp = *ts;
        next(out);
      };
}

// Gathers payloads and sends them on in blocks of 1024 bytes. Two payloads of 1000 bytes give
// nothing for the first and one packet for the second, with 976 bytes kept.
core::HandlerFunc RepackG711(bool zero_timestamps, core::HandlerFunc next) {
  constexpr size_t kSize = 1024;
  struct State {
    std::mutex mu;
    std::vector<uint8_t> buf;
    uint16_t seq = 0;
    uint32_t ts = 0;
  };
  auto st = std::make_shared<State>();
  return [st, zero_timestamps, next = std::move(next)](const core::PacketPtr& p) {
    std::vector<std::shared_ptr<core::Packet>> ready;
    {
      // Guards the buffer and counters only. The finished packets are passed on after the lock is
      // released, so a slow handler does not hold up another caller here.
      std::lock_guard lock(st->mu);
      st->buf.insert(st->buf.end(), p->Payload.begin(), p->Payload.end());
      // Every full block goes out, so the buffer never holds more than one packet's worth
      // plus one payload.
      size_t at = 0;
      for (; st->buf.size() - at >= kSize; at += kSize) {
        auto out = std::make_shared<core::Packet>();
        out->Version = 2;
        out->Marker = true;
        out->PayloadType = p->PayloadType;
        out->SSRC = p->SSRC;
        out->SequenceNumber = st->seq++;
        if (!zero_timestamps) {
          out->Timestamp = st->ts;
          // One G.711 byte is one sample, so the clock moves by the block size; the first packet
          // carries 0.
          st->ts += kSize;
        }
        out->Payload.assign(st->buf.begin() + static_cast<ptrdiff_t>(at),
                            st->buf.begin() + static_cast<ptrdiff_t>(at + kSize));
        ready.push_back(std::move(out));
      }
      // Erased once after the loop, so the remainder is moved a single time however many blocks
      // were cut.
      st->buf.erase(st->buf.begin(), st->buf.begin() + static_cast<ptrdiff_t>(at));
    }
    for (const auto& out : ready) next(out);
  };
}

// Wraps each payload as one FLAC frame of uncompressed 16-bit mono samples.
core::HandlerFunc FLACEncoder(std::string_view codec_name, uint32_t clock_rate,
                              core::HandlerFunc next) {
  const int rate_code = FlacRateCode(clock_rate);
  if (rate_code < 0) return {};
  const std::string name(codec_name);
  (void)Crc8Table();
  (void)Crc16Table();
  auto samples_before = std::make_shared<uint32_t>(0);
  return [name, rate_code, samples_before, next = std::move(next)](const core::PacketPtr& p) {
    const bool wide = name == "L16" || name == "PCML";
    const size_t block = wide ? p->Payload.size() / 2 : p->Payload.size();
    // A FLAC block holds 1 to 65535 samples.
    if (block == 0 || block > 0xFFFF) return;
    std::vector<uint8_t> f;
    f.reserve(2 * block + 30);
    // The sync code with variable block size, then the block size given as 16 bits at the end of
    // the header together with the rate code, then mono at 16 bits.
    f.insert(f.end(), {0xFF, 0xF9, static_cast<uint8_t>(0x70 | rate_code), 0x08});
    // The number of the frame's first sample, so it is written before this block is added to the
    // count.
    PutCodedNumber(f, *samples_before);
    *samples_before += static_cast<uint32_t>(block);
    // Stored less one, high byte first: 1024 samples are written as 0x03 0xFF.
    f.push_back(static_cast<uint8_t>((block - 1) >> 8));
    f.push_back(static_cast<uint8_t>(block - 1));
    uint8_t crc8 = 0;
    // Covers the header bytes so far, so nothing may be added between the block size and this sum.
    for (uint8_t c : f) crc8 = Crc8Table()[crc8 ^ c];
    f.push_back(crc8);
    f.push_back(0x02);  // one verbatim subframe
    const auto& in = p->Payload;
    for (size_t i = 0; i < block; ++i) {
      int16_t s;
      if (name == "L16") {
        s = static_cast<int16_t>(in[2 * i] << 8 | in[2 * i + 1]);
      } else if (name == "PCML") {
        s = static_cast<int16_t>(in[2 * i + 1] << 8 | in[2 * i]);
      } else {
        s = name == "PCMA" ? PCMAtoPCM(in[i]) : PCMUtoPCM(in[i]);
      }
      // FLAC stores samples high byte first, whatever order the input had.
      f.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
      f.push_back(static_cast<uint8_t>(s));
    }
    uint16_t crc16 = 0;
    // Covers the whole frame from the sync code on, the header's own CRC included, and therefore
    // comes last.
    for (uint8_t c : f) crc16 = static_cast<uint16_t>(crc16 << 8 ^ Crc16Table()[(crc16 >> 8) ^ c]);
    f.push_back(static_cast<uint8_t>(crc16 >> 8));
    f.push_back(static_cast<uint8_t>(crc16));
    auto out = std::make_shared<core::Packet>(*p);
    out->Payload = std::move(f);
    next(out);
  };
}

std::vector<uint8_t> FLACHeader(const core::Codec& codec) {
  // Four zero bytes, a 4-byte block header marking the last metadata block with length 0x22, then
  // the start of that block: smallest and largest block size 0x8000, and frame sizes 0 for
  // unknown.
  std::vector<uint8_t> b = {0,    0,    0,    0, 0x80, 0x00, 0x00, 0x22, 0x80,
                            0x00, 0x80, 0x00, 0, 0,    0,    0,    0,    0};
  // 20 bits of rate, 3 bits of channels − 1 (0), 5 bits of bits per sample − 1 (15), 36 bits
  // of total samples (0).
  const uint64_t v = uint64_t{codec.ClockRate & 0xFFFFF} << 44 | uint64_t{15} << 36;
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  // Completes the 34 bytes announced above: 10 from the list, 8 from the packed fields and 16
  // here, 42 in total with the first 8.
  b.resize(b.size() + 16);  // MD5 unknown
  return b;
}

}  // namespace vidaro::pcm
