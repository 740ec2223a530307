// H.264 access units in AVCC form: parameter sets, codecs, decoder configuration records.
#ifndef VIDARO_PKG_H264_H264_H_
#define VIDARO_PKG_H264_H264_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/codec.h"
#include "relay/core/packet.h"

// H.264 access units in AVCC form: parameter sets, codecs, decoder configuration records.
namespace vidaro::h264 {

using Bytes = std::span<const uint8_t>;

inline constexpr uint8_t kNALUTypePFrame = 1;
inline constexpr uint8_t kNALUTypeIFrame = 5;
inline constexpr uint8_t kNALUTypeSEI = 6;
inline constexpr uint8_t kNALUTypeSPS = 7;
inline constexpr uint8_t kNALUTypePPS = 8;
inline constexpr uint8_t kNALUTypeAUD = 9;
inline constexpr uint8_t kNALUTypeFiller = 12;

inline constexpr uint32_t kClockRate = 90000;

// Type of the first unit of an AVCC frame (its fifth byte); 0 when there is none.
inline uint8_t NALUType(Bytes avcc) { return avcc.size() > 4 ? avcc[4] & 0x1F : 0; }
// An IDR slice comes before any non-IDR slice.
bool IsKeyframe(Bytes avcc);

std::vector<uint8_t> Join(Bytes a, Bytes b);
// Each non-empty unit behind its 4-byte length.
std::vector<uint8_t> JoinNALU(std::initializer_list<Bytes> units);

struct ParameterSets {
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
};
// From "sprop-parameter-sets=<sps>,<pps>"; both empty without the comma.
ParameterSets GetParameterSet(std::string_view fmtp);
// Six upper-case hexadecimal digits for the MSE codec text, normalised to the few profiles
// and levels that browsers take; "640029" when the line gives nothing usable.
std::string GetProfileLevelID(std::string_view fmtp);

// "H264" whole-frame codec whose fmtp carries the parameter sets of the frame.
core::CodecPtr AVCCToCodec(Bytes avcc);

struct Config {
  std::vector<uint8_t> profile;  // profile, constraint flags, level
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
};
// avcC record; nothing when it is too short or not version 1.
std::optional<Config> DecodeConfig(Bytes avcc_record);
std::vector<uint8_t> EncodeConfig(Bytes sps, Bytes pps);
core::CodecPtr ConfigToCodec(Bytes avcc_record);

// Puts the codec's parameter sets in front of every frame that starts with an IDR slice.
core::HandlerFunc RepairAVCC(const core::Codec& codec, core::HandlerFunc next);

// A copy of the packet record with another payload.
std::shared_ptr<core::Packet> WithPayload(const core::Packet& p, std::vector<uint8_t> payload);

}  // namespace vidaro::h264

#endif  // VIDARO_PKG_H264_H264_H_
