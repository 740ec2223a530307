// The H.264 sequence parameter set up to its timing information, and the picture size it gives.
#ifndef VIDARO_PKG_H264_SPS_H_
#define VIDARO_PKG_H264_SPS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vidaro::h264 {

// The sequence parameter set, read up to the VUI timing information.
struct SPS {
  uint8_t profile_idc = 0;
  uint8_t profile_iop = 0;
  uint8_t level_idc = 0;
  uint32_t seq_parameter_set_id = 0;
  uint32_t chroma_format_idc = 1;  // 4:2:0 unless the high profiles say otherwise
  uint8_t separate_colour_plane_flag = 0;
  uint32_t bit_depth_luma_minus8 = 0;
  uint32_t bit_depth_chroma_minus8 = 0;
  uint8_t qpprime_y_zero_transform_bypass_flag = 0;
  uint8_t seq_scaling_matrix_present_flag = 0;
  uint32_t log2_max_frame_num_minus4 = 0;
  uint32_t pic_order_cnt_type = 0;
  uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  uint8_t delta_pic_order_always_zero_flag = 0;
  int32_t offset_for_non_ref_pic = 0;
  int32_t offset_for_top_to_bottom_field = 0;
  uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
  uint32_t num_ref_frames = 0;
  uint8_t gaps_in_frame_num_value_allowed_flag = 0;
  uint32_t pic_width_in_mbs_minus_1 = 0;
  uint32_t pic_height_in_map_units_minus_1 = 0;
  uint8_t frame_mbs_only_flag = 0;
  uint8_t mb_adaptive_frame_field_flag = 0;
  uint8_t direct_8x8_inference_flag = 0;
  uint8_t frame_cropping_flag = 0;
  uint32_t frame_crop_left_offset = 0;
  uint32_t frame_crop_right_offset = 0;
  uint32_t frame_crop_top_offset = 0;
  uint32_t frame_crop_bottom_offset = 0;
  uint8_t vui_parameters_present_flag = 0;
  uint8_t aspect_ratio_info_present_flag = 0;
  uint8_t aspect_ratio_idc = 0;
  uint16_t sar_width = 0;
  uint16_t sar_height = 0;
  uint8_t overscan_info_present_flag = 0;
  uint8_t overscan_appropriate_flag = 0;
  uint8_t video_signal_type_present_flag = 0;
  uint8_t video_format = 0;
  uint8_t video_full_range_flag = 0;
  uint8_t colour_description_present_flag = 0;
  uint32_t colour_description = 0;
  uint8_t chroma_loc_info_present_flag = 0;
  uint32_t chroma_sample_loc_type_top_field = 0;
  uint32_t chroma_sample_loc_type_bottom_field = 0;
  uint8_t timing_info_present_flag = 0;
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  uint8_t fixed_frame_rate_flag = 0;

  // The displayed picture: coded size less the cropping, in the chroma format's crop units.
  uint16_t Width() const;
  uint16_t Height() const;
};

// Luma samples per chroma sample across and down (crop and conformance-window offsets count
// chroma samples): 2 and 2 in 4:2:0, 2 and 1 in 4:2:2, 1 and 1 in 4:4:4 and monochrome.
inline uint32_t ChromaUnitX(uint32_t chroma_format_idc, bool separate_planes) {
  return (chroma_format_idc == 1 || chroma_format_idc == 2) && !separate_planes ? 2 : 1;
}
inline uint32_t ChromaUnitY(uint32_t chroma_format_idc, bool separate_planes) {
  return chroma_format_idc == 1 && !separate_planes ? 2 : 1;
}

// Whether a coded side less its cropping leaves a picture side that 16 bits hold.
inline bool FitsPicture(uint64_t coded, uint64_t crop) {
  return crop < coded && coded - crop <= 0xFFFF;
}

// Nothing when the unit is not an SPS, ends before the fields read, or describes no picture
// that Width and Height can give (crop past the coded size, a side of 0 or over 16 bits).
std::optional<SPS> DecodeSPS(std::span<const uint8_t> unit);

// The unit without its emulation-prevention bytes (the 03 of every 00 00 03).
std::vector<uint8_t> RemoveEmulationPrevention(std::span<const uint8_t> b);

}  // namespace vidaro::h264

#endif  // VIDARO_PKG_H264_SPS_H_
