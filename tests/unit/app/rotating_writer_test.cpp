/*
 * Runs RotatingWriter in a real temporary folder and checks the file names and contents it leaves.
 * The writer takes its time from the fixture's now_, so a test can predict a backup's name to the
 * millisecond and age files without sleeping. Each test writes, then calls WaitIdle or Close
 * before it looks at the folder, because the backups it expects are finished gzip files.
 */
#include "app/rotating_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_util.h"

namespace tiltara::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testing::FileNames;
using testing::ReadFile;
using testing::ReadGzip;
using testing::TempDir;

// 2026-12-15T03:36:16.123 UTC
const Clock::time_point kT0 = Clock::from_time_t(1797305776) + 123ms;

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseUtc(); }

  RotatingWriterOptions Options(std::uint64_t max_size) {
    RotatingWriterOptions o;
    o.file = dir_.path() / "app.log";
    o.max_size = max_size;
    // Captures the fixture, so a change to now_ also reaches a writer that already exists.
    o.now = [this] { return now_; };
    return o;
  }
  void Touch(const std::string& name, const std::string& content = "old\n") {
    std::ofstream(dir_.path() / name) << content;
  }

  TempDir dir_;
  Clock::time_point now_ = kT0;
};

TEST_F(RotatingWriterTest, RotatesIntoNamedGzipAndKeepsWriting) {
  RotatingWriter w(Options(100));
  const std::string first(60, 'a'), second(60, 'b');
  w.Write(first);
  w.Write(second);  // 120 > 100: the first part moves aside
  w.WaitIdle();
  EXPECT_EQ(ReadFile(dir_.path() / "app.log"), second);
  EXPECT_EQ(FileNames(dir_.path()),
            (std::set<std::string>{"app.log", "app-2026-12-15T03-36-16.123.log.gz"}));
  EXPECT_EQ(ReadGzip(dir_.path() / "app-2026-12-15T03-36-16.123.log.gz"), first);
}

TEST_F(RotatingWriterTest, ExactLimitDoesNotRotateAndLongLineStandsAlone) {
  RotatingWriter w(Options(10));
  w.Write("12345");
  w.Write("67890");  // exactly the limit
  w.WaitIdle();
  EXPECT_EQ(FileNames(dir_.path()).size(), 1u);
  // Moves the clock from :16 to :17; the backup below carries :17, the moment of rotation, not the
  // time its content was written.
  now_ += 1s;
  w.Write(std::string(25, 'x'));  // longer than the limit: rotates, then written whole
  w.WaitIdle();
  EXPECT_EQ(ReadFile(dir_.path() / "app.log"), std::string(25, 'x'));
  EXPECT_EQ(ReadGzip(dir_.path() / "app-2026-12-15T03-36-17.123.log.gz"), "1234567890");
}

TEST_F(RotatingWriterTest, ExistingFileIsAppendedOrRotatedOnFirstWrite) {
  // 8 bytes from an earlier run plus 2 make exactly 10, which fits; 2 more would make 12, so a new
  // writer must count what the file already holds.
  Touch("app.log", std::string(8, 'o'));
  {
    RotatingWriter w(Options(10));
    w.Write("+1");  // fits: appended
    w.Close();
  }
  EXPECT_EQ(ReadFile(dir_.path() / "app.log"), "oooooooo+1");
  RotatingWriter w(Options(10));
  w.Write("+2");  // would exceed: the earlier run's file is rotated first
  w.Close();
  EXPECT_EQ(ReadFile(dir_.path() / "app.log"), "+2");
  EXPECT_EQ(ReadGzip(dir_.path() / "app-2026-12-15T03-36-16.123.log.gz"), "oooooooo+1");
}

TEST_F(RotatingWriterTest, KeepsOnlyTheNewestSevenBackups) {
  RotatingWriter w(Options(4));
  for (int i = 0; i < 10; ++i) {
    w.Write(std::to_string(i) + "...");  // every write after the first rotates
    now_ += 1s;
  }
  w.WaitIdle();
  std::set<std::string> want{"app.log"};
  for (int s = 19; s <= 25; ++s) {  // rotations happened at :17 .. :25; newest seven kept
    want.insert("app-2026-12-15T03-36-" + std::to_string(s) + ".123.log.gz");
  }
  EXPECT_EQ(FileNames(dir_.path()), want);
  EXPECT_EQ(ReadGzip(dir_.path() / "app-2026-12-15T03-36-25.123.log.gz"), "8...");
}

TEST_F(RotatingWriterTest, DeletesBackupsOlderThanSevenDays) {
  Touch("app-2026-12-07T03-36-16.123.log.gz");  // 8 days old
  // The cutoff is 2026-12-08T03:36:16.123, so this stamp misses it by 123 ms.
  Touch("app-2026-12-08T03-36-16.000.log");     // just over 7 days
  // Young enough to stay, but it must end up compressed, although the 5 bytes written below cause
  // no rotation.
  Touch("app-2026-12-09T03-36-16.123.log", "six days\n");
  Touch("app-notastamp.log");  // not ours: left alone
  Touch("other.log");
  RotatingWriter w(Options(1000));
  w.Write("line\n");
  w.WaitIdle();
  EXPECT_EQ(FileNames(dir_.path()),
            (std::set<std::string>{"app.log", "app-2026-12-09T03-36-16.123.log.gz",
                                   "app-notastamp.log", "other.log"}));
  EXPECT_EQ(ReadGzip(dir_.path() / "app-2026-12-09T03-36-16.123.log.gz"), "six days\n");
}

TEST_F(RotatingWriterTest, RotationsInOneMillisecondDoNotOverwrite) {
  RotatingWriter w(Options(3));
  w.Write("aaa");
  w.Write("bbb");
  w.Write("ccc");  // the clock stands still
  w.WaitIdle();
  EXPECT_EQ(ReadGzip(dir_.path() / "app-2026-12-15T03-36-16.123.log.gz"), "aaa");
  // The .123 name is taken by the first backup, so the second moves on by one millisecond.
  EXPECT_EQ(ReadGzip(dir_.path() / "app-2026-12-15T03-36-16.124.log.gz"), "bbb");
  EXPECT_EQ(ReadFile(dir_.path() / "app.log"), "ccc");
}

TEST_F(RotatingWriterTest, UnwritableFolderDropsWrites) {
  auto o = Options(100);
  // The parent folder does not exist and must not be created; the write is lost without an
  // exception reaching the caller.
  o.file = dir_.path() / "missing" / "app.log";
  RotatingWriter w(o);
  w.Write("dropped\n");
  w.Close();
  EXPECT_FALSE(std::filesystem::exists(o.file));
}

}  // namespace
}  // namespace tiltara::app
