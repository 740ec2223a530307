#ifndef VIDARO_CORE_IO_H_
#define VIDARO_CORE_IO_H_

// The relay's byte-stream interfaces (reader, writer, closer) and their results.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace vidaro {

using tiltara::Error;
using tiltara::ErrorKind;
using tiltara::Result;
using tiltara::Status;

namespace core {

using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

// What one read or write did: bytes moved and, possibly, an error (both may be set).
struct IoResult {
  size_t n = 0;
  Status status;
};

// End of a stream; not a failure in itself.
inline constexpr const char* kEofText = "EOF";
inline Error Eof() { return Error(kEofText, tiltara::ErrorKind::kEndOfStream); }
inline bool IsEof(const Status& s) {
  return !s.ok() && s.error().kind() == tiltara::ErrorKind::kEndOfStream;
}
inline bool IsTimeout(const Status& s) {
  return !s.ok() && s.error().kind() == tiltara::ErrorKind::kTimeout;
}

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(MutableBytes dst) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(Bytes src) = 0;
};

// Optional capabilities, found with dynamic_cast.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual void Flush() = 0;
};

inline Bytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace core
}  // namespace vidaro

#endif  // VIDARO_CORE_IO_H_
