/*
 * Drives the log through its current writer and checks the lines that come out, either captured in
 * memory or written to files in a temporary folder and read back. For files, a null writer is set
 * first, then the file writer is closed, and only then are the files read. The last test lowers
 * the process's own open-files limit and restores it before comparing the outcome.
 */
#include "app/log.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/fd_limit.h"
#include "app/rotating_writer.h"
#include "support/log_capture.h"
#include "test_util.h"

namespace tiltara::app {
namespace {

using testing::ReadFile;
using testing::ReadGzip;

TEST(LogTest, LinesFromManyThreadsStayWholeAcrossRotations) {
  testing::TempDir dir;
  RotatingWriterOptions o;
  o.file = dir.path() / "app.log";
  o.max_size = 4096;  // many rotations while the threads write
  // 1800 lines of under 100 bytes fill far fewer than 1000 files of 4096 bytes, so this count
  // leaves room for every backup.
  o.max_backups = 1000;
  auto writer = std::make_shared<RotatingWriter>(o);
  SetLogWriter(writer);

  constexpr int kThreads = 6, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kLines; ++n) {
        Log("t" + std::to_string(t) + " n" + std::to_string(n) + " " + std::string(n % 50, 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();
  SetLogWriter(nullptr);
  // Has no t and n numbers, so if it reached the file the match below would fail.
  Log("after the writer is gone: dropped");
  writer->Close();

  // The directory lists files in no fixed order, so a line cut between two files could be joined
  // to the wrong piece and fail to match.
  std::string all = ReadFile(o.file);
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().extension() == ".gz") all += ReadGzip(e.path());
  }
  const std::regex line_re(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: t(\d+) n(\d+) x*)");
  std::set<std::string> seen;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    // A repeated thread and number fails here; with the size check below, each of the 1800 lines
    // must appear exactly once.
    EXPECT_TRUE(seen.insert(m[1].str() + "/" + m[2].str()).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

using tiltara::testing::LogCapture;

// A name a peer sent may be any bytes: what is not UTF-8 and the control characters are shown
// escaped, the rest of UTF-8 (Chinese texts among it) is left alone.
TEST(LogTest, BytesThatAreNotUtf8AndControlsAreEscaped) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // In cut_then_text the x interrupts E6 91, so those two bytes are escaped, while the complete E6
  // 91 84 stays one character. C2 85 is valid UTF-8 but a control character, so it is escaped; C2
  // A0 is no control and stays. The explicit length 6 keeps the NUL from ending the string, and
  // the split literal keeps the 1 out of the hex escape.
  const Case cases[] = {
      {"ascii", "[RTSP] 解析流名称: cam", "[RTSP] 解析流名称: cam"},
      {"chinese", "摄像机 ünïcode 🎥", "摄像机 ünïcode 🎥"},
      {"cut_sequence", "name: \xE6\x91", "name: \\xE6\\x91"},
      {"cut_then_text", "\xE6\x91x\xE6\x91\x84", "\\xE6\\x91x摄"},
      {"lone_continuation", "a\x80 b", "a\\x80 b"},
      {"overlong_slash", "\xC0\xAF", "\\xC0\\xAF"},
      {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"past_10ffff", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"high_bytes", "\xFE\xFF", "\\xFE\\xFF"},
      {"nul_tab_del", std::string("a\0b\tc\x7F", 6), "a\\x00b\\x09c\\x7F"},
      {"terminal_escape", "\x1B[31mred\x1B[0m", "\\x1B[31mred\\x1B[0m"},
      {"c1_controls", "nel\xC2\x85 csi\xC2\x9B" "1m nbsp\xC2\xA0",
       "nel\\xC2\\x85 csi\\xC2\\x9B1m nbsp\xC2\xA0"},
      {"inner_line_ends", "a\r\nb\n\n", "a\\x0D\\x0Ab\\x0A"},  // the last "\n" is the line's
  };
  auto log = std::make_shared<LogCapture>();
  SetLogWriter(log);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->Clear();
    Log(c.in);
    const auto lines = log->Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Searching from the place skips the time, and the first ": " after it ends the prefix even
    // when the message holds another, as in "name: ".
    const size_t at = lines[0].find(": ", lines[0].find("log_test.cpp:"));
    ASSERT_NE(at, std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].substr(at + 2), c.want + "\n");
  }
  SetLogWriter(nullptr);
}

// A stream name from a request, "%0A" and all, cannot add a line that looks like the
// program's own: every call is one line of date, time, place and message.
TEST(LogTest, ANameCannotForgeALine) {
  const std::string forged = std::string("x\n2001/01/01 00:00:00 fake.cpp:1: FORGED\r\n") +
                             "2001/01/01 00:00:00 fake.cpp:2: FORGED\x1B[2K" + '\0';
  testing::TempDir dir;
  RotatingWriterOptions o;
  o.file = dir.path() / "app.log";
  auto writer = std::make_shared<RotatingWriter>(o);
  SetLogWriter(writer);
  Log("[RTSP] 解析流名称: " + forged);
  Log("after");
  SetLogWriter(nullptr);
  writer->Close();
  const std::string all = ReadFile(o.file);
  const std::regex head_re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: )");
  std::vector<std::string> lines;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    // match_continuous ties the match to the line's start, so a genuine prefix further in does not
    // count.
    EXPECT_TRUE(std::regex_search(line, head_re, std::regex_constants::match_continuous)) << line;
    // Without the cast, bytes of the Chinese text could be negative as char and count as controls.
    for (const char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line;
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u) << all;
  EXPECT_TRUE(lines[0].ends_with(
      "[RTSP] 解析流名称: x\\x0A2001/01/01 00:00:00 fake.cpp:1: FORGED\\x0D\\x0A2001/01/01 "
      "00:00:00 fake.cpp:2: FORGED\\x1B[2K\\x00"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(": after"));
}

// Under a desktop's usual limits (soft below hard) the soft open-files limit becomes the hard
// one, and the log says from what to what.
TEST(LogTest, OpenFilesLimitIsRaisedToTheHardOne) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Only the soft limit is changed: an unprivileged process could not raise a lowered hard limit
  // again.
  rlimit low = old;
  low.rlim_cur = 256;
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto log = std::make_shared<LogCapture>();
  SetLogWriter(log);
  const rlim_t got = RaiseOpenFilesLimit();
  SetLogWriter(nullptr);
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(now.rlim_cur, got);
  // An unlimited hard limit gives no number to compare with, so a finite value above 256 is
  // enough.
  if (old.rlim_max == RLIM_INFINITY) {
    EXPECT_GT(now.rlim_cur, 256u);
    EXPECT_NE(now.rlim_cur, RLIM_INFINITY);
  } else {
    EXPECT_EQ(now.rlim_cur, old.rlim_max);
  }
  EXPECT_TRUE(log->Has("打开文件数上限: 256 -> " + std::to_string(now.rlim_cur))) << log->Text();
}

}  // namespace
}  // namespace tiltara::app
