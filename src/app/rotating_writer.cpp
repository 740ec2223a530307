// The text log's file writer: size-bounded files, rotated and compressed.

#include "app/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tiltara::app {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Appends log lines to one file and, when a line would not fit, renames that file to a
// time-stamped backup and opens a fresh one. Write, OpenExisting and Rotate run on the logging
// thread under mu_. Each opening also wakes a helper thread, started by the first one, which gzips
// and prunes the backups; the two sides signal each other through the mill_ flags under mill_mu_.
// Backups are found again by parsing their names, so Stamp and ParseStamp must keep the same
// format.
constexpr std::string_view kGzExt = ".gz";

// "2026-12-15T03-36-16.123" in local time.
std::string Stamp(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

// Reads back what Stamp writes, which is 23 characters for a four-digit year. Any other text gives
// nullopt, and that keeps files with unrelated names out of pruning.
std::optional<Clock::time_point> ParseStamp(std::string_view text) {
  if (text.size() != 23) return std::nullopt;
  std::tm local{};
  int ms = 0;
  int used = 0;
  std::string s(text);
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%n", &local.tm_year, &local.tm_mon,
                  &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, &ms, &used) != 7 ||
      used != 23) {
    return std::nullopt;
  }
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  // -1 makes mktime work out whether daylight saving time applied at that local time.
  local.tm_isdst = -1;
  std::time_t secs = std::mktime(&local);
  if (secs == -1) return std::nullopt;
  return Clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

struct Backup {
  Clock::time_point time;
  fs::path path;
  bool compressed;
};

// Writes to a ".tmp" file and renames it when complete, so the ".gz" name never holds a
// half-written archive. The plain file goes only after the rename; on failure it stays, and a
// later pass can try again.
bool Compress(const fs::path& from, const fs::path& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) return false;
  fs::path tmp = to;
  tmp += ".tmp";
  gzFile out = gzopen(tmp.c_str(), "wb");
  bool ok = out != nullptr;
  char buf[1 << 16];
  while (ok) {
    size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n > 0 && gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
    // A short read is either the end of the file or a read error, and only ferror tells them
    // apart.
    if (n < sizeof buf) {
      if (std::ferror(in)) ok = false;
      break;
    }
  }
  std::fclose(in);
  // gzclose writes out the last compressed data, so its result matters as much as gzwrite's.
  if (out && gzclose(out) != Z_OK) ok = false;
  std::error_code ec;
  if (ok) fs::rename(tmp, to, ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    return false;
  }
  fs::remove(from, ec);
  return true;
}

}  // namespace

RotatingWriter::RotatingWriter(RotatingWriterOptions options) : options_(std::move(options)) {}

RotatingWriter::~RotatingWriter() {
  Close();
  {
    std::lock_guard lock(mill_mu_);
    // Set under the mutex so the helper cannot miss it between testing its condition and going to
    // sleep.
    mill_stop_ = true;
  }
  mill_cv_.notify_all();
  if (mill_.joinable()) mill_.join();
}

// Called by Rotate on a logging thread and by CompressAndPrune on the helper, so a supplied clock
// must work from both.
Clock::time_point RotatingWriter::Now() const {
  return options_.now ? options_.now() : Clock::now();
}

void RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0 && !OpenExisting()) return;
  // A line longer than the limit still goes out, alone in a fresh file.
  if (size_ > 0 && size_ + data.size() > options_.max_size) Rotate();
  if (fd_ < 0) return;
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // dropped: the program runs on without its log
    size_ += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Needs mu_ held and takes mill_mu_ inside it. The helper never takes mu_, so this order cannot
// deadlock.
bool RotatingWriter::OpenExisting() {
  fd_ = ::open(options_.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  struct stat st {};
  // The file may already hold lines, so counting starts from its present length.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Old rotated files may be waiting from an earlier run.
  {
    std::lock_guard lock(mill_mu_);
    mill_pending_ = true;
    if (!mill_.joinable()) mill_ = std::thread([this] { Mill(); });
  }
  mill_cv_.notify_all();
  return true;
}

// Needs mu_ held. For example, app.log becomes app-2026-12-15T03-36-16.123.log. If the rename
// fails, OpenExisting carries on appending to the same file.
void RotatingWriter::Rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  const fs::path& file = options_.file;
  fs::path dir = file.parent_path();
  std::string base = file.stem().string() + "-";
  std::string ext = file.extension().string();
  // Two rotations within one millisecond must not overwrite each other.
  auto t = Now();
  fs::path backup;
  std::error_code ec;
  for (int i = 0; i < 1000; ++i, t += std::chrono::milliseconds(1)) {
    backup = dir / (base + Stamp(t) + ext);
    fs::path gz = backup;
    gz += kGzExt;
    // The ".gz" name is tested too, because a compressed backup no longer has its plain file. Each
    // clash moves the stamp on by one millisecond.
    if (!fs::exists(backup, ec) && !fs::exists(gz, ec)) break;
  }
  fs::rename(file, backup, ec);
  OpenExisting();
}

void RotatingWriter::Close() {
  {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
  }
  WaitIdle();
}

void RotatingWriter::WaitIdle() {
  std::unique_lock lock(mill_mu_);
  // Without a helper thread there is no work to wait for, so a writer that never opened its file
  // returns at once.
  mill_cv_.wait(lock, [this] { return (!mill_pending_ && !mill_busy_) || !mill_.joinable(); });
}

void RotatingWriter::Mill() {
  std::unique_lock lock(mill_mu_);
  for (;;) {
    mill_cv_.wait(lock, [this] { return mill_pending_ || mill_stop_; });
    // Pending work is done before a stop is obeyed.
    if (!mill_pending_ && mill_stop_) return;
    // Cleared before the pass, so a rotation during it sets the flag again and gets another pass.
    mill_pending_ = false;
    mill_busy_ = true;
    // Released while compressing, since OpenExisting needs this mutex and would otherwise hold up
    // the logging thread.
    lock.unlock();
    CompressAndPrune();
    lock.lock();
    mill_busy_ = false;
    mill_cv_.notify_all();
  }
}

void RotatingWriter::CompressAndPrune() {
  const fs::path& file = options_.file;
  // A bare file name has an empty parent path, which cannot be listed, so the current directory is
  // named outright.
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  std::string base = file.stem().string() + "-";
  std::string ext = file.extension().string();

  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The dash at the end of base keeps the live file out: app.log does not start with "app-".
    if (!name.starts_with(base)) continue;
    bool gz = name.ends_with(ext + std::string(kGzExt));
    if (!gz && !name.ends_with(ext)) continue;
    size_t tail = ext.size() + (gz ? kGzExt.size() : 0);
    // Guards the unsigned subtraction below from wrapping. For app-2026-12-15T03-36-16.123.log.gz
    // it gives 34 - 4 - 7 = 23, the stamp's length.
    if (name.size() < base.size() + tail) continue;
    size_t stamp_len = name.size() - base.size() - tail;
    auto t = ParseStamp(std::string_view(name).substr(base.size(), stamp_len));
    if (!t) continue;
    backups.push_back({*t, it->path(), gz});
  }
  // A backup present both plain and compressed was cut off after its .gz landed.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.compressed > b.compressed;
  });
  std::vector<Backup> unique;
  for (auto& b : backups) {
    // The compressed copy sorts first among equal times, so the one removed here is the plain
    // leftover.
    if (!unique.empty() && unique.back().time == b.time) {
      fs::remove(b.path, ec);
      continue;
    }
    unique.push_back(std::move(b));
  }

  const auto cutoff = Now() - options_.max_age;
  int kept = 0;
  for (auto& b : unique) {
    // The list runs newest first, so with max_backups at 7 the eighth and later ones go, however
    // recent they are.
    if (kept >= options_.max_backups || b.time < cutoff) {
      fs::remove(b.path, ec);
      continue;
    }
    ++kept;
    if (!b.compressed) {
      fs::path gz = b.path;
      gz += kGzExt;
      Compress(b.path, gz);
    }
  }
}

}  // namespace tiltara::app
