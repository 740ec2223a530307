/*
 * Checks how a command line is split into arguments at blanks and quotes.
 */
#include "relay/pkg/shell/shell.h"

#include <gtest/gtest.h>

namespace vidaro::shell {
namespace {

TEST(QuoteSplit, Cases) {
  struct Case {
    const char* name;
    const char* in;
    std::vector<std::string> want;
  };
  // A quote opens a group only at the start of a part, so x"y stays whole. A closing quote ends
  // its part even with no blank after it. An empty group or an unclosed quote empties the whole
  // result, not just that part.
  const Case kCases[] = {
      {"single_quoted_group", "a 'b c' d", {"a", "b c", "d"}},
      {"quote_inside_part", "x\"y z", {"x\"y", "z"}},
      {"other_quote_kept", "\"it's here\" x", {"it's here", "x"}},
      {"all_blanks_kinds", " \ta\r\nb  ", {"a", "b"}},
      {"quote_glued_to_next", "'a'b", {"a", "b"}},
      {"empty_quoted_group", "a '' b", {}},
      {"unclosed_quote", "a b \"c d", {}},
      {"blanks_only", "   \t ", {}},
      {"empty", "", {}},
      {"product_line",
       "\"/opt/my app/ffmpeg\" -hide_banner -i rtsp://127.0.0.1:8554/x -vf \"scale=320:-1\" -",
       {"/opt/my app/ffmpeg", "-hide_banner", "-i", "rtsp://127.0.0.1:8554/x", "-vf",
        "scale=320:-1", "-"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteSplit(c.in), c.want);
  }
}

}  // namespace
}  // namespace vidaro::shell
