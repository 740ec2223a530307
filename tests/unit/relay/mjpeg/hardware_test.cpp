#include "relay/modules/hardware/hardware.h"

#include <gtest/gtest.h>

namespace vidaro::hardware {
namespace {

ffmpeg::Templates Table() {
  ffmpeg::Templates t = ffmpeg::DefaultTemplates();
  t["bin"] = "ffmpeg";
  return t;
}

TEST(JpegQuery, CommandLines) {
  constexpr const char* kPlain = "ffmpeg -hide_banner -v error -i - -c:v mjpeg -q 3 -f mjpeg -";
  struct Case {
    const char* name;
    core::Query query;
    std::string want;
  };
  const Case kCases[] = {
      {"nothing", {}, kPlain},
      {"width", {{"width", {"320"}}},
       "ffmpeg -hide_banner -v error -i - -c:v mjpeg -vf \"scale=320:-1\" -q 3 -f mjpeg -"},
      {"short names", {{"w", {"640"}}, {"rotate", {"90"}}},
       "ffmpeg -hide_banner -v error -i - -c:v mjpeg -vf \"scale=640:-1,transpose=1\" -q 3 -f "
       "mjpeg -"},
      {"height only, not a number as width", {{"h", {"240"}}, {"width", {"x1"}}},
       "ffmpeg -hide_banner -v error -i - -c:v mjpeg -vf \"scale=0:240\" -q 3 -f mjpeg -"},
      {"negative width keeps the aspect ratio", {{"w", {"-2"}}, {"h", {"120"}}},
       "ffmpeg -hide_banner -v error -i - -c:v mjpeg -vf \"scale=-2:120\" -q 3 -f mjpeg -"},
      {"signed height", {{"width", {"+320"}}, {"height", {"-1"}}},
       "ffmpeg -hide_banner -v error -i - -c:v mjpeg -vf \"scale=320:-1\" -q 3 -f mjpeg -"},
      {"sign alone", {{"w", {"-"}}, {"h", {"90"}}},
       "ffmpeg -hide_banner -v error -i - -c:v mjpeg -vf \"scale=0:90\" -q 3 -f mjpeg -"},
      {"rotate 270", {{"rotate", {"270"}}},
       "ffmpeg -hide_banner -v error -i - -c:v mjpeg -vf \"transpose=2\" -q 3 -f mjpeg -"},
      {"rotate -90", {{"rotate", {"-90"}}},
       "ffmpeg -hide_banner -v error -i - -c:v mjpeg -vf \"transpose=2\" -q 3 -f mjpeg -"},
      {"rotate 180", {{"rotate", {"180"}}},
       "ffmpeg -hide_banner -v error -i - -c:v mjpeg -vf \"transpose=1,transpose=1\" -q 3 -f "
       "mjpeg -"},
      {"rotate 45", {{"rotate", {"45"}}}, kPlain},
      {"dxva2", {{"hw", {"dxva2"}}, {"width", {"320"}}},
       "ffmpeg -hide_banner -v error -hwaccel dxva2 -hwaccel_output_format dxva2_vld -i - "
       "-c:v mjpeg_qsv -vf \"hwmap=derive_device=qsv,format=qsv,scale_qsv=320:-1\" -q 3 -f "
       "mjpeg -"},
      {"cuda rotated", {{"hardware", {"cuda"}}, {"rotate", {"90"}}},
       "ffmpeg -hide_banner -v error -hwaccel cuda -hwaccel_output_format nv12 -i -  -vf "
       "\"transpose=1,hwupload\" -q 3 -f mjpeg -"},
      {"cuda scaled", {{"hw", {"cuda"}}, {"width", {"320"}}},
       "ffmpeg -hide_banner -v error -hwaccel cuda -hwaccel_output_format cuda -i -  -vf "
       "\"scale_cuda=320:-1\" -q 3 -f mjpeg -"},
      {"vaapi", {{"hw", {"vaapi"}}, {"rotate", {"180"}}},
       "ffmpeg -hide_banner -v error -hwaccel vaapi -hwaccel_output_format vaapi -hwaccel_flags "
       "allow_profile_mismatch -i -  -vf \"format=vaapi|nv12,hwupload,transpose_vaapi=4\" -q 3 "
       "-f mjpeg -"},
      {"unknown engine", {{"hw", {"quantum"}}}, kPlain},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseQuery(c.query, Table()).String(), c.want);
  }
}

TEST(JpegQuery, EmptyEngineProbesOncePerCodec) {
  int probes = 0;
  Prober probe = [&](const std::string& program, const std::string& codec) {
    ++probes;
    EXPECT_EQ(program, "ffmpeg");
    EXPECT_EQ(codec, "h264");
    return std::string("cuda");
  };
  for (int i = 0; i < 2; ++i) {
    ffmpeg::Args a;
    a.bin = "ffmpeg";
    a.input = "-i x";
    a.AddCodec("-c:v libx265 -preset fast");  // never probed
    a.AddCodec("-c:v libx264 -preset fast");
    MakeHardware(a, "", Table(), probe);
    EXPECT_EQ(a.input, "-hwaccel cuda -hwaccel_output_format cuda -i x");
    EXPECT_EQ(a.codecs[1], std::string(ffmpeg::Lookup(Table(), "h264/cuda")));
    EXPECT_EQ(a.codecs[0], "-c:v libx265 -preset fast");
  }
  EXPECT_EQ(probes, 1);
}

TEST(JpegQuery, PictureTakesThePlaceOfStandardInput) {
  EXPECT_EQ(TranscodeArgs("ffmpeg -v error -i - -vf \"scale=1:2\" -f mjpeg -", "/tmp/p"),
            (std::vector<std::string>{"ffmpeg", "-v", "error", "-i", "/tmp/p", "-vf", "scale=1:2",
                                      "-f", "mjpeg", "-"}));
}

}  // namespace
}  // namespace vidaro::hardware
