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
  Log("after the writer is gone: dropped");
  writer->Close();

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
    EXPECT_TRUE(seen.insert(m[1].str() + "/" + m[2].str()).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// The lines the log hands its writer.
class Lines : public LogWriter {
 public:
  void Write(std::string_view line) override { text += line; }
  std::string text;
};

// A name a peer sent may be any bytes: what is not UTF-8 is shown escaped, UTF-8 (Chinese
// texts among it) is left alone.
TEST(LogTest, BytesThatAreNotUtf8AreEscaped) {
  struct Case {
    const char* name;
    std::string in, want;
  };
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
      {"nul_and_controls_stay", std::string("a\0b\tc", 5), std::string("a\0b\tc", 5)},
  };
  auto lines = std::make_shared<Lines>();
  SetLogWriter(lines);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeInvalidUtf8(c.in), c.want);
    lines->text.clear();
    Log(c.in);
    const size_t at = lines->text.find(": ", lines->text.find("log_test.cpp:"));
    ASSERT_NE(at, std::string::npos) << lines->text;
    EXPECT_EQ(lines->text.substr(at + 2), c.want + "\n");
  }
  SetLogWriter(nullptr);
}

// Under a desktop's usual limits (soft below hard) the soft open-files limit becomes the hard
// one, and the log says from what to what.
TEST(LogTest, OpenFilesLimitIsRaisedToTheHardOne) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto lines = std::make_shared<Lines>();
  SetLogWriter(lines);
  const rlim_t got = RaiseOpenFilesLimit();
  SetLogWriter(nullptr);
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(now.rlim_cur, got);
  if (old.rlim_max == RLIM_INFINITY) {
    EXPECT_GT(now.rlim_cur, 256u);
    EXPECT_NE(now.rlim_cur, RLIM_INFINITY);
  } else {
    EXPECT_EQ(now.rlim_cur, old.rlim_max);
  }
  EXPECT_NE(lines->text.find("打开文件数上限: 256 -> " + std::to_string(now.rlim_cur)),
            std::string::npos)
      << lines->text;
}

}  // namespace
}  // namespace tiltara::app
