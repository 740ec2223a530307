#ifndef TILTARA_APP_ROTATING_WRITER_H_
#define TILTARA_APP_ROTATING_WRITER_H_

// A log writer that rotates its file by size and keeps a few old ones, compressed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/log.h"

namespace tiltara::app {

struct RotatingWriterOptions {
  std::filesystem::path file = "app.log";
  // Rotate before a write would take the file past this many bytes.
  std::uint64_t max_size = 100ull * 1024 * 1024;
  // Rotated files kept, newest first; older or surplus ones are deleted.
  int max_backups = 7;
  std::chrono::system_clock::duration max_age = std::chrono::hours(24 * 7);
  // The clock for rotation names and ages; empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Appends to a log file, moving it aside as "<stem>-<local time to the ms><ext>" (then gzip'd to
// "….gz") when it would grow past the size limit. The file is opened on the first write;
// failing writes are dropped so the program runs on without its log. Thread-safe: each Write
// lands whole. Compression and pruning run on a helper thread so writers never wait for gzip.
class RotatingWriter : public LogWriter {
 public:
  explicit RotatingWriter(RotatingWriterOptions options = {});
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  void Write(std::string_view data) override;
  // Closes the file and waits for pending compression; a later Write opens it again.
  void Close();
  // Waits until rotated files are compressed and pruned.
  void WaitIdle();

 private:
  std::chrono::system_clock::time_point Now() const;
  bool OpenExisting();
  void Rotate();
  void Mill();  // helper thread: compress and prune rotated files
  void CompressAndPrune();

  const RotatingWriterOptions options_;
  std::mutex mu_;  // guards fd_ and size_
  int fd_ = -1;
  std::uint64_t size_ = 0;

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;
  bool mill_busy_ = false;
  bool mill_stop_ = false;
  std::thread mill_;
};

}  // namespace tiltara::app

#endif  // TILTARA_APP_ROTATING_WRITER_H_
