// AAC in the relay's three forms: decoder configurations, ADTS frames and RFC 3640 payloads.
#ifndef VIDARO_PKG_AAC_AAC_H_
#define VIDARO_PKG_AAC_AAC_H_

#include <cstdint>
#include <span>
#include <vector>

#include "relay/core/codec.h"
#include "relay/core/packet.h"

// AAC in the relay's three forms: AudioSpecificConfig, ADTS frames and RFC 3640 (AAC-hbr)
// payloads. Every AAC track inside the relay carries RFC 3640 payloads, codec "MPEG4-GENERIC".
namespace vidaro::aac {

inline constexpr const char* kFmtpPrefix =
    "streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
    "indexdeltalength=3;config=";
// An ADTS header is taken to be this long wherever one is cut off.
inline constexpr size_t kADTSHeaderSize = 7;
// The largest access unit a 13-bit AU size can describe.
inline constexpr size_t kMaxUnitSize = 8191;
// Audio samples per AAC frame, the depacketiser's timestamp step.
inline constexpr uint32_t kSamplesPerFrame = 1024;

// 0 for the reserved indexes 13 and 14 (and 15, which means an explicit rate).
uint32_t SampleRate(uint8_t index);

// The codec of an AudioSpecificConfig (payload type 255), or none when it is too short.
core::CodecPtr ConfigToCodec(std::span<const uint8_t> conf);
// At least 8 bytes, starting with an ADTS sync word.
bool IsADTS(std::span<const uint8_t> b);
// The length of the ADTS header at the start: 7, or 9 when a CRC follows it
// (protection_absent 0). At least 2 bytes are given.
size_t ADTSHeaderSize(std::span<const uint8_t> b);
// The codec of the ADTS header at the start (payload type 0), or none.
core::CodecPtr ADTSToCodec(std::span<const uint8_t> b);
// The codec of the ADTS header of a payload's first access unit, or none.
core::CodecPtr RTPToCodec(std::span<const uint8_t> payload);
// The 13-bit frame length of the ADTS header at the start (header included); 0 when fewer
// than 6 bytes are given.
size_t ADTSFrameLength(std::span<const uint8_t> b);
// Whole ADTS frames to one RFC 3640 payload, each frame (header included) one access unit.
// The walk ends at a frame that claims less than its header or more than is left.
std::vector<uint8_t> ADTStoRTP(std::span<const uint8_t> frames);

// Whole frames (version 0) to one RTP packet each; other packets pass unchanged.
core::HandlerFunc RTPPay(core::HandlerFunc next);
// RFC 3640 payloads to one frame packet per access unit, ADTS headers cut off.
core::HandlerFunc RTPDepay(core::HandlerFunc next);

}  // namespace vidaro::aac

#endif  // VIDARO_PKG_AAC_AAC_H_
