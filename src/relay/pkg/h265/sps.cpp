// Reading an H.265 sequence parameter set up to the conformance window.
#include "relay/pkg/h265/sps.h"

#include "relay/pkg/bits/bits.h"
#include "relay/pkg/h264/sps.h"

namespace vidaro::h265 {

// Reads an H.265 sequence parameter set bit by bit and works out the displayed picture size.
// DecodeSPS skips the 2-byte unit header, removes the emulation prevention bytes and reads the
// fields in stream order; fields of no interest are read too, because each one moves the position
// of the next. A set is returned only if the bits sufficed and the window leaves a valid picture.
// Width and Height rely on that check and make none themselves.
std::optional<SPS> DecodeSPS(std::span<const uint8_t> unit) {
  if (unit.size() < 2) return std::nullopt;
  const std::vector<uint8_t> rbsp = h264::RemoveEmulationPrevention(unit.subspan(2));
  bits::Reader r(rbsp);
  SPS s;
  s.sps_video_parameter_set_id = r.ReadBits8(4);
  s.sps_max_sub_layers_minus1 = r.ReadBits8(3);
  s.sps_temporal_id_nesting_flag = r.ReadBit();
  s.general_profile_space = r.ReadBits8(2);
  s.general_tier_flag = r.ReadBit();
  s.general_profile_idc = r.ReadBits8(5);
  s.general_profile_compatibility_flags = r.ReadUint32();
  r.ReadBits64(48);  // source flags and constraint bits
  s.general_level_idc = r.ReadByte();
  const int sub_layers = s.sps_max_sub_layers_minus1;
  for (int i = 0; i < sub_layers; ++i) {
    s.sub_layer_profile_present_flag.push_back(r.ReadBit());
    s.sub_layer_level_present_flag.push_back(r.ReadBit());
  }
  if (sub_layers > 0) {
    // When there are sub-layers, their flag pairs are padded to eight: with 2 sub-layers, 6 more
    // pairs (12 bits) are skipped.
    for (int i = sub_layers; i < 8; ++i) r.ReadBits8(2);
  }
  for (int i = 0; i < sub_layers; ++i) {
    if (s.sub_layer_profile_present_flag[i]) r.ReadBits64(88);
    if (s.sub_layer_level_present_flag[i]) r.ReadBits8(8);
  }
  s.sps_seq_parameter_set_id = r.ReadUEGolomb();
  s.chroma_format_idc = r.ReadUEGolomb();
  // The bit exists only for format 3; reading it for others would shift every later field.
  if (s.chroma_format_idc == 3) s.separate_colour_plane_flag = r.ReadBit();
  s.pic_width_in_luma_samples = r.ReadUEGolomb();
  s.pic_height_in_luma_samples = r.ReadUEGolomb();
  s.conformance_window_flag = r.ReadBit();
  if (s.conformance_window_flag) {
    s.conf_win_left_offset = r.ReadUEGolomb();
    s.conf_win_right_offset = r.ReadUEGolomb();
    s.conf_win_top_offset = r.ReadUEGolomb();
    s.conf_win_bottom_offset = r.ReadUEGolomb();
  }
  // One check covers all the reads above, before any value is used for the size.
  if (r.Ended) return std::nullopt;
  // Kept in 64 bits, as the sum of two 32-bit offsets may need 33.
  const uint64_t unit_x = h264::ChromaUnitX(s.chroma_format_idc, s.separate_colour_plane_flag);
  const uint64_t unit_y = h264::ChromaUnitY(s.chroma_format_idc, s.separate_colour_plane_flag);
  if (!h264::FitsPicture(s.pic_width_in_luma_samples,
                         unit_x * (uint64_t{s.conf_win_left_offset} + s.conf_win_right_offset)) ||
      !h264::FitsPicture(s.pic_height_in_luma_samples,
                         unit_y * (uint64_t{s.conf_win_top_offset} + s.conf_win_bottom_offset))) {
    return std::nullopt;
  }
  return s;
}

uint16_t SPS::Width() const {
  return static_cast<uint16_t>(pic_width_in_luma_samples -
                               h264::ChromaUnitX(chroma_format_idc, separate_colour_plane_flag) *
                                   (conf_win_left_offset + conf_win_right_offset));
}

uint16_t SPS::Height() const {
  // Offsets count chroma units, not luma rows: in 4:2:0 a unit is 2 rows, so 1088 coded rows with
  // a bottom offset of 4 give 1080.
  return static_cast<uint16_t>(pic_height_in_luma_samples -
                               h264::ChromaUnitY(chroma_format_idc, separate_colour_plane_flag) *
                                   (conf_win_top_offset + conf_win_bottom_offset));
}

}  // namespace vidaro::h265
