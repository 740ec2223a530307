// Uncompressed audio (L16, PCML, PCMA, PCMU): conversions, rate and channel changes, FLAC frames.
#ifndef VIDARO_PKG_PCM_PCM_H_
#define VIDARO_PKG_PCM_PCM_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/codec.h"
#include "relay/core/packet.h"

// Uncompressed audio: "L16" (16-bit big-endian), "PCML" (16-bit little-endian), "PCMA"
// (G.711 A-law) and "PCMU" (G.711 µ-law); rate and channel changes; FLAC frames.
namespace vidaro::pcm {

// 2 for the 16-bit formats, 1 for G.711, 0 for any other codec.
int BytesPerSample(const core::Codec& codec);
// Bytes per sample times the channel count (for more than one channel).
int BytesPerFrame(const core::Codec& codec);

int16_t PCMAtoPCM(uint8_t alaw);
int16_t PCMUtoPCM(uint8_t ulaw);
uint8_t PCMtoPCMA(int16_t sample);
uint8_t PCMtoPCMU(int16_t sample);

// Each byte pair swapped; an odd last byte is dropped.
std::vector<uint8_t> FlipEndian(std::span<const uint8_t> b);
core::HandlerFunc LittleToBig(core::HandlerFunc next);

// Averages every k samples into one (k may be fractional); the remainder carries over from
// call to call. Returns the samples produced.
class Downsample {
 public:
  explicit Downsample(float k) : k_(k) {}
  std::vector<int16_t> operator()(std::span<const int16_t> in);

 private:
  float k_, sum_ = 0, count_ = 0;
};

// Repeats every sample k times (k may be fractional, the remainder carries over).
class Upsample {
 public:
  explicit Upsample(float k) : k_(k) {}
  std::vector<int16_t> operator()(std::span<const int16_t> in);

 private:
  float k_, credit_ = 0;
};

using Conversion = std::function<std::vector<uint8_t>(std::span<const uint8_t>)>;
// Payload bytes of `src` to payload bytes of `dst`; empty unless both are among the four.
Conversion Transcode(const core::Codec& dst, const core::Codec& src);
// Packets of `src` to packets of `dst` with their own running timestamp; empty unless both
// are among the four formats.
core::HandlerFunc TranscodeHandler(const core::Codec& dst, const core::Codec& src,
                                   core::HandlerFunc next);

// Regroups G.711 payloads into 1024-byte RTP packets; with `zero_timestamps` every timestamp
// is 0.
core::HandlerFunc RepackG711(bool zero_timestamps, core::HandlerFunc next);

// PCM packets to one-channel 16-bit FLAC frames; empty for a rate FLAC frames cannot name.
core::HandlerFunc FLACEncoder(std::string_view codec_name, uint32_t clock_rate,
                              core::HandlerFunc next);
// The body of the ISO FLAC sample description box (42 bytes).
std::vector<uint8_t> FLACHeader(const core::Codec& codec);

}  // namespace vidaro::pcm

#endif  // VIDARO_PKG_PCM_PCM_H_
