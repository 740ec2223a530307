// The H.265 sequence parameter set up to the conformance window, and the picture size it gives.
#ifndef VIDARO_PKG_H265_SPS_H_
#define VIDARO_PKG_H265_SPS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vidaro::h265 {

// The sequence parameter set, read up to the conformance window.
struct SPS {
  uint8_t sps_video_parameter_set_id = 0;
  uint8_t sps_max_sub_layers_minus1 = 0;
  uint8_t sps_temporal_id_nesting_flag = 0;
  uint8_t general_profile_space = 0;
  uint8_t general_tier_flag = 0;
  uint8_t general_profile_idc = 0;
  uint32_t general_profile_compatibility_flags = 0;
  uint8_t general_level_idc = 0;
  std::vector<uint8_t> sub_layer_profile_present_flag;
  std::vector<uint8_t> sub_layer_level_present_flag;
  uint32_t sps_seq_parameter_set_id = 0;
  uint32_t chroma_format_idc = 0;
  uint8_t separate_colour_plane_flag = 0;
  uint32_t pic_width_in_luma_samples = 0;
  uint32_t pic_height_in_luma_samples = 0;
  uint8_t conformance_window_flag = 0;
  uint32_t conf_win_left_offset = 0;
  uint32_t conf_win_right_offset = 0;
  uint32_t conf_win_top_offset = 0;
  uint32_t conf_win_bottom_offset = 0;

  // The displayed picture: coded size less the conformance window.
  uint16_t Width() const;
  uint16_t Height() const;
};

// Nothing when the unit ends before the fields read or describes no picture that Width and
// Height can give (a window past the coded size, a side of 0 or over 16 bits).
std::optional<SPS> DecodeSPS(std::span<const uint8_t> unit);

}  // namespace vidaro::h265

#endif  // VIDARO_PKG_H265_SPS_H_
