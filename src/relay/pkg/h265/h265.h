// H.265 access units in AVCC form: parameter sets, codecs, decoder configuration records.
#ifndef VIDARO_PKG_H265_H265_H_
#define VIDARO_PKG_H265_H265_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "relay/core/codec.h"
#include "relay/core/packet.h"

// H.265 access units in AVCC form: parameter sets, codecs, decoder configuration records.
namespace vidaro::h265 {

using Bytes = std::span<const uint8_t>;

inline constexpr uint8_t kNALUTypePFrame = 1;  // TRAIL_R
inline constexpr uint8_t kNALUTypeIFrameRADL = 19;
inline constexpr uint8_t kNALUTypeIFrameNLP = 20;
inline constexpr uint8_t kNALUTypeCRA = 21;
inline constexpr uint8_t kNALUTypeVPS = 32;
inline constexpr uint8_t kNALUTypeSPS = 33;
inline constexpr uint8_t kNALUTypePPS = 34;
inline constexpr uint8_t kNALUTypePrefixSEI = 39;
inline constexpr uint8_t kNALUTypeSuffixSEI = 40;
inline constexpr uint8_t kNALUTypeAP = 48;
inline constexpr uint8_t kNALUTypeFU = 49;

inline uint8_t UnitType(uint8_t header) { return (header >> 1) & 0x3F; }
// Type of the first unit of an AVCC frame; 0 when there is none.
inline uint8_t NALUType(Bytes avcc) { return avcc.size() > 4 ? UnitType(avcc[4]) : 0; }
inline bool IsIRAP(uint8_t type) { return type >= kNALUTypeIFrameRADL && type <= kNALUTypeCRA; }
// An IDR or CRA slice comes before any TRAIL_R slice.
bool IsKeyframe(Bytes avcc);

struct ParameterSets {
  std::vector<uint8_t> vps;
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
};
// From "sprop-vps=", "sprop-sps=" and "sprop-pps=".
ParameterSets GetParameterSet(std::string_view fmtp);

// "H265" whole-frame codec whose fmtp carries the parameter sets of the frame.
core::CodecPtr AVCCToCodec(Bytes avcc);

struct Config {
  std::vector<uint8_t> profile;
  ParameterSets sets;
};
// hvcC record of the layout EncodeConfig writes (one unit per array, VPS, SPS, PPS); what
// was found before an array of another form; nothing when the record is too short.
std::optional<Config> DecodeConfig(Bytes hvcc_record);
// Empty when a set is missing or the SPS is too short for its profile bytes.
std::vector<uint8_t> EncodeConfig(Bytes vps, Bytes sps, Bytes pps);
core::CodecPtr ConfigToCodec(Bytes hvcc_record);

// Puts the codec's parameter sets in front of every frame that starts with an IDR or CRA.
core::HandlerFunc RepairAVCC(const core::Codec& codec, core::HandlerFunc next);

}  // namespace vidaro::h265

#endif  // VIDARO_PKG_H265_H265_H_
