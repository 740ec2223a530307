#ifndef VIDARO_PKG_MAGIC_PROBE_READ_H_
#define VIDARO_PKG_MAGIC_PROBE_READ_H_

// What the stream readers share: receive-only medias and probe reads with a time limit.

#include <chrono>
#include <memory>
#include <vector>

#include "relay/core/io.h"
#include "relay/core/media.h"

namespace vidaro::core {
class ReadBuffer;
}

namespace vidaro::magic {

// A receive-only media of one codec: what a stream reader offers per track it found.
core::MediaPtr RecvMedia(const char* kind, core::CodecPtr codec);

// A probe must not hang on a source that stops sending: one read may take this long.
inline constexpr std::chrono::seconds kProbeReadLimit{10};

// One read of `r` that closes `closer` (which ends the read) when it takes longer than
// `limit`; then it fails with "<what>: no data within <limit>s".
core::IoResult ReadWithin(core::Reader& r, const std::shared_ptr<core::Closer>& closer,
                          core::MutableBytes dst, std::chrono::milliseconds limit,
                          const char* what);

// Reads of a stream cut into fixed-size records from larger blocks. While `limit` is set, a
// read that takes longer closes the stream under it and fails with "<what>: no data within
// 10s".
class RecordReader {
 public:
  RecordReader(std::shared_ptr<core::ReadBuffer> rd, size_t block);
  // Exactly dst.size() bytes, or the read's error (the end of the stream included).
  Status ReadFull(core::MutableBytes dst);
  void SetLimit(std::chrono::milliseconds limit, const char* what) {
    limit_ = limit;
    what_ = what;
  }

 private:
  core::IoResult ReadSome(core::MutableBytes dst);

  std::shared_ptr<core::ReadBuffer> rd_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  std::chrono::milliseconds limit_{0};
  const char* what_ = "";
};

}  // namespace vidaro::magic

#endif  // VIDARO_PKG_MAGIC_PROBE_READ_H_
