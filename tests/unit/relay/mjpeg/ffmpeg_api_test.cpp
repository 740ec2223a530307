// The source "api/ffmpeg" plays for the items of its query.
#include <gtest/gtest.h>

#include <string>

#include "relay/modules/ffmpeg/ffmpeg.h"

namespace vidaro::ffmpeg {
namespace {

TEST(ApiSource, FromTheQuery) {
  struct Case {
    const char* name;
    core::Query query;
    std::string want;
  };
  const Case kCases[] = {
      {"text", {{"text", {"hello"}}}, "ffmpeg:tts?text=hello#audio=auto"},
      {"text_and_voice",
       {{"text", {"hi"}}, {"voice", {"anna"}}},
       "ffmpeg:tts?text=hi&voice=anna#audio=auto"},
      // Present but empty is still given.
      {"empty_voice", {{"text", {"hi"}}, {"voice", {""}}}, "ffmpeg:tts?text=hi&voice=#audio=auto"},
      {"text_with_quote", {{"text", {"it's"}}}, ""},
      {"live", {{"live", {"rtsp://cam/1"}}, {"voice", {"x"}}}, "ffmpeg:rtsp://cam/1#audio=auto"},
      {"file", {{"file", {"/m/a.mp4"}}}, "ffmpeg:/m/a.mp4#audio=auto#input=file"},
      // A refused value does not fall through to the next item.
      {"file_refused", {{"file", {"a b"}}, {"live", {"rtsp://cam/1"}}}, ""},
      {"nothing", {{"voice", {"anna"}}}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ApiSource(c.query), c.want);
  }
}

}  // namespace
}  // namespace vidaro::ffmpeg
