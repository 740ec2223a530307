#ifndef VIDARO_PKG_MPJPEG_MPJPEG_H_
#define VIDARO_PKG_MPJPEG_MPJPEG_H_

// Multipart JPEG streams: the part writer and reader.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vidaro::mpjpeg {

inline constexpr std::string_view kContentType = "multipart/x-mixed-replace; boundary=frame";
inline constexpr std::string_view kPartHead =
    "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ";

// Builds one multipart part per picture in one reused buffer, so a part is one write.
class PartWriter {
 public:
  PartWriter() : buf_(kPartHead.begin(), kPartHead.end()) {}
  // The whole part: head, length, blank line, picture, CR LF. Valid until the next call.
  std::span<const uint8_t> Part(std::span<const uint8_t> picture);

 private:
  std::vector<uint8_t> buf_;
};

struct Part {
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::vector<uint8_t> body;
  // First value of a header, compared without regard to case; empty when absent.
  std::string_view Header(std::string_view name) const;
};

// Reads multipart parts with a Content-Length each from bytes as they arrive.
class Reader {
 public:
  static constexpr size_t kMaxLine = 4096;
  static constexpr size_t kMaxHeaders = 65536;
  static constexpr size_t kMaxBody = 32 << 20;

  void Feed(std::span<const uint8_t> bytes);
  // The next part, nothing while more bytes are needed, or an error (then the stream is done).
  tiltara::Result<std::optional<Part>> Next();

 private:
  enum class State { kBoundary, kHeaders, kBody };
  std::optional<std::string_view> Line();

  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  State state_ = State::kBoundary;
  Part part_;
  size_t body_len_ = 0;
  size_t header_bytes_ = 0;
};

}  // namespace vidaro::mpjpeg

#endif  // VIDARO_PKG_MPJPEG_MPJPEG_H_
