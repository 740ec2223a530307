#include "app/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace tiltara::app
