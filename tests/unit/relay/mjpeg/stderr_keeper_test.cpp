// The kept standard error of a process: its last bytes, with the addresses' passwords masked.
#include "relay/modules/exec/stderr_keeper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vidaro::exec {
namespace {

TEST(StderrKeeper, KeepsTheLastBytes) {
  StderrKeeper k;
  std::string head(100, 'a');
  k.Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
  EXPECT_EQ(k.String(), head);
  std::string tail(500, 'b');
  tail += "real error";  // 600 bytes in all: the banner goes, the error stays
  k.Write({reinterpret_cast<const uint8_t*>(tail.data()), tail.size()});
  const std::string s = k.String();
  ASSERT_EQ(s.size(), 3 + StderrKeeper::kKeep);
  EXPECT_TRUE(s.starts_with("...aa"));
  EXPECT_TRUE(s.ends_with("bbreal error"));
}

// FFmpeg names its input in its error line; the text reaches error answers and events.
TEST(StderrKeeper, MasksTheInputsPasswordHoweverTheTextArrives) {
  const std::string line = "rtsp://admin:FfSecret5@127.0.0.1:9/x: Connection refused\n";
  struct Case {
    const char* name;
    std::vector<std::string> writes;
  };
  const Case kCases[] = {
      {"one write", {line}},
      {"split inside the password", {line.substr(0, 16), line.substr(16)}},
      {"byte by byte",
       [&] {
         std::vector<std::string> w;
         for (char c : line) w.emplace_back(1, c);
         return w;
       }()},
      // The cut to the last bytes falls inside the address.
      {"after a long banner", {std::string(490, 'b') + "\n", line}},
      {"line not ended yet", {line.substr(0, line.size() - 1)}},
      // The longest line kept ends inside the password.
      {"overlong line", {std::string(StderrKeeper::kLongestLine - 16, ' ') + line}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StderrKeeper k;
    for (const std::string& w : c.writes) {
      k.Write({reinterpret_cast<const uint8_t*>(w.data()), w.size()});
    }
    const std::string s = k.String();
    EXPECT_EQ(s.find("Secret5"), std::string::npos) << s;
    EXPECT_EQ(s.find("FfS"), std::string::npos) << s;
    EXPECT_LE(s.size(), 3 + StderrKeeper::kKeep);
  }
}

}  // namespace
}  // namespace vidaro::exec
