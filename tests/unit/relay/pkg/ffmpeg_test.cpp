// The transcoder's command line: templates, argument parsing, refusals and its text form.
#include "relay/pkg/ffmpeg/ffmpeg.h"

#include <gtest/gtest.h>

#include "relay/pkg/shell/shell.h"

namespace vidaro::ffmpeg {
namespace {

// Folds success and refusal into one string, so a table row can compare either with a plain
// equality. The default version is one for which ReadRateBurstAndFilters expects no burst option.
std::string Command(std::string_view text, std::string version = "59. 27.100") {
  auto args = ParseArgs(text, DefaultTemplates(), "ffmpeg", std::move(version));
  if (!args) return "error: " + args.error().text();
  return args->String();
}

// The whole line is compared as text, so the order of its parts (global options, input, codecs,
// output) and the blanks between them count. A change to a default template used here shows up as
// a failed row.
TEST(ParseArgs, CommandLines) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // A lone mjpeg ends in the mjpeg output, while the rows with h264, with two videos or with no
  // video end in the libx264 output. With two videos each gets its own -map and a numbered codec:
  // copy becomes -c:v:0 and mjpeg -c:v:1. An address with no scheme, as in file.mp4, yields an
  // empty input part, which leaves two blanks in a row. In an input template given in the text,
  // {input} is replaced by the address.
  const Case kCases[] = {
      {"product", "rtsp://127.0.0.1:5554/cam#video=mjpeg#input=myinput",
       "ffmpeg -hide_banner -v error -allowed_media_types video -hide_banner -hwaccel auto "
       "-rtsp_transport udp -an -fflags nobuffer -flags low_delay -i rtsp://127.0.0.1:5554/cam "
       "-c:v mjpeg -an -q 3 -f mjpeg -"},
      {"h264_without_input_template_gets_plain_input", "rtsp://h/x#video=h264",
       "ffmpeg -hide_banner -v error -allowed_media_types video -i rtsp://h/x -c:v copy -an -c:v libx264 -g 50 "
       "-profile:v high -level:v 4.1 -preset:v superfast -tune:v zerolatency -pix_fmt:v yuv420p "
       "-f h264 -"},
      {"two_videos_mapped", "rtsp://h/x#video=copy#video=mjpeg#input=myinput",
       "ffmpeg -hide_banner -v error -allowed_media_types video -hide_banner -hwaccel auto "
       "-rtsp_transport udp -an -fflags nobuffer -flags low_delay -i rtsp://h/x -map 0:v:0? "
       "-c:v:0 copy -map 0:v:0? -c:v:1 mjpeg -an -c:v libx264 -g 50 -profile:v high -level:v 4.1 "
       "-preset:v superfast -tune:v zerolatency -pix_fmt:v yuv420p -f h264 -"},
      {"cuda_entry", "rtsp://h/x#video=h264/cuda",
       "ffmpeg -hide_banner -v error -allowed_media_types video -i rtsp://h/x -c:v h264_nvenc -g 50 -bf 0 "
       "-profile:v high -level:v auto -preset:v p2 -tune:v ll -an -c:v libx264 -g 50 -profile:v "
       "high -level:v 4.1 -preset:v superfast -tune:v zerolatency -pix_fmt:v yuv420p -f h264 -"},
      {"audio_alone_adds_nothing", "rtsp://h/x#audio=auto#input=myinput",
       "ffmpeg -hide_banner -v error -allowed_media_types video -hide_banner -hwaccel auto "
       "-rtsp_transport udp -an -fflags nobuffer -flags low_delay -i rtsp://h/x -c:v libx264 -g "
       "50 -profile:v high -level:v 4.1 -preset:v superfast -tune:v zerolatency -pix_fmt:v "
       "yuv420p -f h264 -"},
      {"no_scheme_no_input", "file.mp4#video=mjpeg", "ffmpeg -hide_banner -v error  -c:v mjpeg -an -q 3 -f mjpeg -"},
      {"literal_input_template", "rtsp://h/x#video=mjpeg#input={input}",
       "ffmpeg -hide_banner -v error -allowed_media_types video rtsp://h/x -c:v mjpeg -an -q 3 -f "
       "mjpeg -"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Command(c.in), c.want);
  }
}

// Outside text must never turn into extra arguments or options of the transcoder.
TEST(ParseArgs, RefusesTextThatAddsArguments) {
  // A quote could end an argument early when the line is split again, and a leading dash would be
  // read as an option. The rows put such text in the address and in the option values.
  const char* kCases[] = {
      "rtsp://h/x\"-y#video=mjpeg#input=myinput",
      "rtsp://h/x'#video=mjpeg",
      "rtsp://h/x\x01#video=mjpeg",
      "-f://h/x#video=mjpeg",
      "rtsp://h/x#video=-filter_complex",
      "rtsp://h/x#video=a\"b",
      "rtsp://h/x#input=-y",
      // A bare word would be an extra output file: video values name codecs only, and an
      // input template must hold the address.
      "rtsp://cam/ch1#video=x.mp4",
      "rtsp://cam/ch1#video=http://host/up.mp4",
      "rtsp://h/x#video=libx265",
      "rtsp://h/x#video=bin",
      "rtsp://h/x#video=output",
      "rtsp://h/x#video=output/mjpeg",
      "rtsp://h/x#video=mjpeg#input=x.mp4",
      "rtsp://h/x#video=mjpeg#input=output",
      // The refusal names the address, and goes back to the client: its password is masked.
      "rtsp://admin:Pw5ecret@h/x'#video=mjpeg",
  };
  for (const char* in : kCases) {
    SCOPED_TRACE(in);
    auto args = ParseArgs(in, DefaultTemplates(), "ffmpeg", "");
    ASSERT_FALSE(args.ok());
    EXPECT_TRUE(args.error().text().starts_with("ffmpeg: ")) << args.error().text();
    EXPECT_NE(args.error().text().find(" would add arguments: "), std::string::npos);
    // Only the last row carries this password, so the other rows pass this check without testing
    // the mask.
    EXPECT_EQ(args.error().text().find("Pw5ecret"), std::string::npos) << args.error().text();
  }
}

// Takes the line through String() and back through QuoteSplit. The address has a second @ in its
// password and both ? and & in its query, and must come back as one unchanged argument.
TEST(ParseArgs, AddressStaysOneArgument) {
  auto args = ParseArgs("rtsp://user:p@ss@127.0.0.1:554/a?b=1&c=2#video=mjpeg#input=myinput",
                        DefaultTemplates(), "/opt/my dir/ffmpeg", "");
  ASSERT_TRUE(args.ok());
  // The path holds a blank, which would split it into "/opt/my" and "dir/ffmpeg". QuoteSplit
  // removes the quotes again, so argv[0] below is the bare path.
  args->bin = "\"" + args->bin + "\"";
  auto argv = shell::QuoteSplit(args->String());
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv[0], "/opt/my dir/ffmpeg");
  auto i = std::find(argv.begin(), argv.end(), "-i");
  // Stops the test before i + 1 is read from an iterator at the end.
  ASSERT_NE(i, argv.end());
  EXPECT_EQ(*(i + 1), "rtsp://user:p@ss@127.0.0.1:554/a?b=1&c=2");
  // FFmpeg takes "-" as standard output. Finding it last shows that no stray argument follows the
  // output.
  EXPECT_EQ(argv.back(), "-");
}

// Whether the burst option appears depends on the libavformat version, and it goes in front of the
// input options. Minor numbers are padded with blanks, so comparing as text keeps their order:
// "60.  3.100" and "60. 16.100" first differ at the fifth character, where a blank sorts before
// "1". An empty version sorts below them all and gets no option.
TEST(ArgsString, ReadRateBurstAndFilters) {
  struct Case {
    const char* name;
    const char* version;
    bool burst;
  };
  const Case kCases[] = {
      {"60.16", "60. 16.100", true},
      {"61.1", "61.  1.100", true},
      {"60.3_compares_as_text", "60.  3.100", false},
      {"59.27", "59. 27.100", false},
      {"unknown", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Args a;
    a.bin = "ffmpeg";
    a.input = "-re -i in.mp4";
    a.version = c.version;
    // AddFilter appends and InsertFilter puts its filter in front, so transpose comes first
    // although it is given second. Both end up in one quoted -vf, joined by a comma.
    a.AddFilter("scale=320:-1");
    a.InsertFilter("transpose=1");
    a.output = "-f null -";
    std::string want = std::string("ffmpeg ") + (c.burst ? "-readrate_initial_burst 0.001 " : "") +
                       "-re -i in.mp4 -vf \"transpose=1,scale=320:-1\" -f null -";
    EXPECT_EQ(a.String(), want);
  }
}

TEST(ParseVersion, Banner) {
  const std::string banner =
      "ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers\n"
      "built with gcc 12 (Debian 12.2.0-14+deb12u1)\n"
      "libavutil      57. 28.100 / 57. 28.100\n"
      "libavcodec     59. 37.100 / 59. 37.100\n"
      "libavformat    59. 27.100 / 59. 27.100\n";
  VersionInfo v = ParseVersion(banner);
  EXPECT_EQ(v.ffmpeg, "5.1.9-0+deb12u1");
  // The blank inside the number is kept, so the text has the same padded form as the versions
  // compared in ReadRateBurstAndFilters.
  EXPECT_EQ(v.libavformat, "59. 27.100");
  EXPECT_GE(v.libavformat, kMinLibavformat);

  // This text names both versions but is only 44 characters long, and both fields stay empty.
  VersionInfo short_out = ParseVersion("ffmpeg version 6.0 libavformat    60. 16.100");
  EXPECT_EQ(short_out.ffmpeg, "");
  EXPECT_EQ(short_out.libavformat, "");

  // A banner cut right after the library name must not read past the end.
  std::string cut = std::string(120, 'x') + "libavformat    60";
  // The filler makes this text 137 characters long, so unlike the short one above it does give a
  // version: the two characters left after the name.
  EXPECT_EQ(ParseVersion(cut).libavformat, "60");
}

// Values of a repeated key are kept in the order given, which is what numbers the codecs in the
// two_videos_mapped row. A key with no "=" gets one empty value, not an empty list.
TEST(ParseOptions, RepeatsAndBareKeys) {
  Options o = ParseOptions("video=copy#video=mjpeg#audio#input=myinput");
  EXPECT_EQ(o["video"], (std::vector<std::string>{"copy", "mjpeg"}));
  EXPECT_EQ(o["audio"], (std::vector<std::string>{""}));
  EXPECT_EQ(o["input"], (std::vector<std::string>{"myinput"}));
}

}  // namespace
}  // namespace vidaro::ffmpeg
