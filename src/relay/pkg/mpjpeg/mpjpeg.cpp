// Multipart JPEG (multipart/x-mixed-replace): parts in and out.

#include "relay/pkg/mpjpeg/mpjpeg.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vidaro::mpjpeg {
namespace {

// The size check comes first because this form of std::equal reads as many bytes from b as a has.
// The casts keep bytes above 0x7F from reaching tolower as negative values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// CR and LF are cut at the end only, which is enough to turn a bare "\r\n" line into an empty
// string.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::span<const uint8_t> PartWriter::Part(std::span<const uint8_t> picture) {
  // The constructor wrote the head once; shrinking to its size drops the last length and picture
  // but keeps the head and the capacity.
  buf_.resize(kPartHead.size());
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, picture.size());
  buf_.insert(buf_.end(), digits, end);
  static constexpr std::string_view kBlank = "\r\n\r\n";
  buf_.insert(buf_.end(), kBlank.begin(), kBlank.end());
  buf_.insert(buf_.end(), picture.begin(), picture.end());
  buf_.push_back('\r');
  buf_.push_back('\n');
  return buf_;
}

std::string_view Part::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// Drops consumed bytes before appending: at no cost when everything was read, otherwise only past
// 65536 bytes, so that small reads do not shift the buffer each time. This invalidates views
// returned by Line.
void Reader::Feed(std::span<const uint8_t> bytes) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// The next line with its line feed, or nothing while it is incomplete.
std::optional<std::string_view> Reader::Line() {
  if (pos_ >= buf_.size()) return std::nullopt;
  const uint8_t* start = buf_.data() + pos_;
  const void* lf = std::memchr(start, '\n', buf_.size() - pos_);
  if (!lf) return std::nullopt;
  size_t len = static_cast<size_t>(static_cast<const uint8_t*>(lf) - start) + 1;
  pos_ += len;
  return std::string_view(reinterpret_cast<const char*>(start), len);
}

// A state machine over boundary, headers and body. It loops until a part is whole, bytes run out
// or the input is malformed; state and position are kept in members, so a later call resumes where
// this one stopped.
tiltara::Result<std::optional<Part>> Reader::Next() {
  for (;;) {
    if (state_ == State::kBody) {
      // The body is left in the buffer until it is there in full, then copied out in one go.
      if (buf_.size() - pos_ < body_len_) return std::optional<Part>();
      auto begin = buf_.begin() + static_cast<ptrdiff_t>(pos_);
      part_.body.assign(begin, begin + static_cast<ptrdiff_t>(body_len_));
      pos_ += body_len_;
      state_ = State::kBoundary;
      Part done = std::move(part_);
      part_ = {};
      return std::optional<Part>(std::move(done));
    }
    const size_t before = pos_;
    auto line = Line();
    if (!line) {
      const size_t held = buf_.size() - pos_;
      // Without this check, input that has no line feed would grow the buffer without bound.
      if (held > kMaxLine) return tiltara::Error("multipart: line too long");
      return std::optional<Part>();
    }
    if (line->size() > kMaxLine) return tiltara::Error("multipart: line too long");
    if (state_ == State::kBoundary) {
      // Skips the line end that follows a body, and blank lines before a boundary.
      if (*line == "\r\n") continue;
      if (!line->starts_with("--")) {
        return tiltara::Error("multipart: wrong boundary: " + std::string(*line));
      }
      // Two boundaries in a row: the next line is a boundary too.
      if (buf_.size() - pos_ < 2) {
        // Telling a second boundary needs two bytes of the next line. Until they arrive the
        // boundary line is put back and read again on the next call.
        pos_ = before;
        return std::optional<Part>();
      }
      if (buf_[pos_] == '-' && buf_[pos_ + 1] == '-') continue;
      state_ = State::kHeaders;
      header_bytes_ = 0;
      continue;
    }
    // Header block, up to its empty line.
    header_bytes_ += line->size();
    // The sum runs over one part's header lines, line ends included.
    if (header_bytes_ > kMaxHeaders) return tiltara::Error("multipart: header too large");
    std::string_view text = Trim(*line);
    if (!text.empty()) {
      // Splits at the first colon, so a value may hold more of them.
      size_t colon = text.find(':');
      if (colon == std::string_view::npos) {
        return tiltara::Error("multipart: malformed header line: " + std::string(text));
      }
      part_.headers.emplace_back(std::string(Trim(text.substr(0, colon))),
                                 std::string(Trim(text.substr(colon + 1))));
      continue;
    }
    std::string_view length = part_.Header("Content-Length");
    if (length.empty()) return tiltara::Error("multipart: no content length");
    size_t n = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    // The whole value must be digits: "12a" stops early and is refused, as is a number too large
    // for size_t.
    if (ec != std::errc() || end != length.data() + length.size()) {
      return tiltara::Error("multipart: bad content length: " + std::string(length));
    }
    if (n > kMaxBody) return tiltara::Error("multipart: part too large: " + std::string(length));
    // A length of 0 is fine: the next turn of the loop returns a part with an empty body.
    body_len_ = n;
    state_ = State::kBody;
  }
}

}  // namespace vidaro::mpjpeg
