// Reading an H.264 sequence parameter set, emulation prevention bytes removed.
#include "relay/pkg/h264/sps.h"

#include "relay/pkg/bits/bits.h"

namespace vidaro::h264 {
namespace {

// Decodes an H.264 sequence parameter set into its fields and derives the displayed picture size
// from them. DecodeSPS first strips emulation prevention, then takes the fields from one bit
// reader in strict bitstream order: their lengths vary and earlier flags decide which later ones
// exist, so a skipped or reordered read shifts everything after it. A set that ends early or gives
// an impossible size is refused, and Width and Height rely on that refusal when they narrow to 16
// bits.
bool HasChromaBlock(uint8_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// The values are dropped, but their deltas must be read to reach the next field. A value of 0 ends
// the coded deltas, so the remaining rounds read nothing.
void SkipScalingList(bits::Reader& r, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size && !r.Ended; ++j) {
    if (next != 0) {
      const int64_t delta = r.ReadSEGolomb();
      // C++ remainders keep the sign, hence the second step: last 8 and delta -10 give -2, then
      // 254.
      next = ((last + delta) % 256 + 256) % 256;
    }
    if (next != 0) last = next;
  }
}

}  // namespace

std::vector<uint8_t> RemoveEmulationPrevention(std::span<const uint8_t> b) {
  std::vector<uint8_t> out;
  out.reserve(b.size());
  int zeros = 0;
  for (uint8_t c : b) {
    // Resetting the count makes a second 3 count as data: 00 00 03 03 gives 00 00 03, while 00 00
    // 03 00 00 03 gives four zeros.
    if (zeros >= 2 && c == 3) {
      zeros = 0;
      continue;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    out.push_back(c);
  }
  return out;
}

std::optional<SPS> DecodeSPS(std::span<const uint8_t> unit) {
  // The low five bits hold the unit type, so a header of 0x67 gives 7. That byte is left out of
  // the bits read below.
  if (unit.empty() || (unit[0] & 0x1F) != 7) return std::nullopt;
  // Emulation-prevention bytes would shift every field after them.
  const std::vector<uint8_t> rbsp = RemoveEmulationPrevention(unit.subspan(1));
  bits::Reader r(rbsp);
  SPS s;
  s.profile_idc = r.ReadByte();
  s.profile_iop = r.ReadByte();
  s.level_idc = r.ReadByte();
  s.seq_parameter_set_id = r.ReadUEGolomb();
  if (HasChromaBlock(s.profile_idc)) {
    s.chroma_format_idc = r.ReadUEGolomb();
    if (s.chroma_format_idc == 3) s.separate_colour_plane_flag = r.ReadBit();
    s.bit_depth_luma_minus8 = r.ReadUEGolomb();
    s.bit_depth_chroma_minus8 = r.ReadUEGolomb();
    s.qpprime_y_zero_transform_bypass_flag = r.ReadBit();
    s.seq_scaling_matrix_present_flag = r.ReadBit();
    if (s.seq_scaling_matrix_present_flag) {
      // The first six lists have 16 entries and the rest 64, so 4:4:4 has six large lists and the
      // other formats two.
      const int lists = s.chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        if (r.ReadBit()) SkipScalingList(r, i < 6 ? 16 : 64);
      }
    }
  }
  s.log2_max_frame_num_minus4 = r.ReadUEGolomb();
  s.pic_order_cnt_type = r.ReadUEGolomb();
  // Type 2 carries no further fields, so neither branch runs for it.
  if (s.pic_order_cnt_type == 0) {
    s.log2_max_pic_order_cnt_lsb_minus4 = r.ReadUEGolomb();
  } else if (s.pic_order_cnt_type == 1) {
    s.delta_pic_order_always_zero_flag = r.ReadBit();
    s.offset_for_non_ref_pic = r.ReadSEGolomb();
    s.offset_for_top_to_bottom_field = r.ReadSEGolomb();
    s.num_ref_frames_in_pic_order_cnt_cycle = r.ReadUEGolomb();
    // Each value takes at least one bit, so an absurd count ends with the input.
    for (uint32_t i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle && !r.Ended; ++i) {
      r.ReadSEGolomb();
    }
  }
  s.num_ref_frames = r.ReadUEGolomb();
  s.gaps_in_frame_num_value_allowed_flag = r.ReadBit();
  s.pic_width_in_mbs_minus_1 = r.ReadUEGolomb();
  s.pic_height_in_map_units_minus_1 = r.ReadUEGolomb();
  s.frame_mbs_only_flag = r.ReadBit();
  if (!s.frame_mbs_only_flag) s.mb_adaptive_frame_field_flag = r.ReadBit();
  s.direct_8x8_inference_flag = r.ReadBit();
  s.frame_cropping_flag = r.ReadBit();
  if (s.frame_cropping_flag) {
    s.frame_crop_left_offset = r.ReadUEGolomb();
    s.frame_crop_right_offset = r.ReadUEGolomb();
    s.frame_crop_top_offset = r.ReadUEGolomb();
    s.frame_crop_bottom_offset = r.ReadUEGolomb();
  }
  s.vui_parameters_present_flag = r.ReadBit();
  if (s.vui_parameters_present_flag) {
    s.aspect_ratio_info_present_flag = r.ReadBit();
    if (s.aspect_ratio_info_present_flag) {
      s.aspect_ratio_idc = r.ReadByte();
      // The value 255 means that the ratio follows as an explicit width and height; other values
      // take no further bits.
      if (s.aspect_ratio_idc == 255) {
        s.sar_width = r.ReadUint16();
        s.sar_height = r.ReadUint16();
      }
    }
    s.overscan_info_present_flag = r.ReadBit();
    if (s.overscan_info_present_flag) s.overscan_appropriate_flag = r.ReadBit();
    s.video_signal_type_present_flag = r.ReadBit();
    if (s.video_signal_type_present_flag) {
      s.video_format = r.ReadBits8(3);
      s.video_full_range_flag = r.ReadBit();
      s.colour_description_present_flag = r.ReadBit();
      if (s.colour_description_present_flag) s.colour_description = r.ReadUint24();
    }
    s.chroma_loc_info_present_flag = r.ReadBit();
    if (s.chroma_loc_info_present_flag) {
      s.chroma_sample_loc_type_top_field = r.ReadUEGolomb();
      s.chroma_sample_loc_type_bottom_field = r.ReadUEGolomb();
    }
    s.timing_info_present_flag = r.ReadBit();
    if (s.timing_info_present_flag) {
      s.num_units_in_tick = r.ReadUint32();
      s.time_scale = r.ReadUint32();
      s.fixed_frame_rate_flag = r.ReadBit();
    }
  }
  // One check after the last read covers all the reads above, so a truncated set never comes back
  // half filled.
  if (r.Ended) return std::nullopt;
  // With field coding allowed, a map unit spans two macroblock rows, so both the coded height and
  // the vertical crop double.
  const uint64_t fields = s.frame_mbs_only_flag ? 1 : 2;
  const uint64_t unit_x = ChromaUnitX(s.chroma_format_idc, s.separate_colour_plane_flag);
  const uint64_t unit_y = ChromaUnitY(s.chroma_format_idc, s.separate_colour_plane_flag) * fields;
  // The sums are made in 64 bits because each field can fill 32; in 32 bits a huge size could wrap
  // round and look valid.
  if (!FitsPicture((uint64_t{s.pic_width_in_mbs_minus_1} + 1) * 16,
                   unit_x * (uint64_t{s.frame_crop_left_offset} + s.frame_crop_right_offset)) ||
      !FitsPicture((uint64_t{s.pic_height_in_map_units_minus_1} + 1) * 16 * fields,
                   unit_y * (uint64_t{s.frame_crop_top_offset} + s.frame_crop_bottom_offset))) {
    return std::nullopt;
  }
  return s;
}

// Crop rows of field-coded pictures count twice.
uint16_t SPS::Width() const {
  // With 119 for the width field and no cropping, this gives 120 * 16 = 1920.
  return static_cast<uint16_t>(
      (pic_width_in_mbs_minus_1 + 1) * 16 -
      ChromaUnitX(chroma_format_idc, separate_colour_plane_flag) *
          (frame_crop_left_offset + frame_crop_right_offset));
}

// A frame-only 4:2:0 set with a height field of 67 and a bottom crop of 4 gives 68 * 16 - 2 * 4 =
// 1080. With fields, 33 and a crop of 2 give the same: 34 * 32 - 4 * 2.
uint16_t SPS::Height() const {
  const uint32_t fields = frame_mbs_only_flag ? 1 : 2;
  return static_cast<uint16_t>(
      (pic_height_in_map_units_minus_1 + 1) * 16 * fields -
      ChromaUnitY(chroma_format_idc, separate_colour_plane_flag) * fields *
          (frame_crop_top_offset + frame_crop_bottom_offset));
}

}  // namespace vidaro::h264
