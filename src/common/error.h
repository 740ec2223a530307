// Errors as values: Error with its kind and cause, Result<T> and Status, in place of exceptions.
#ifndef TILTARA_COMMON_ERROR_H_
#define TILTARA_COMMON_ERROR_H_

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace tiltara {

// What kind of ending an error is, so that code tells errors apart without reading their text.
enum class ErrorKind : unsigned char {
  kOther = 0,
  kEndOfStream,  // the input is over; not a failure in itself
  kClosed,       // closed on purpose by this side
  kTimeout,      // a deadline passed
};

// An error text with an optional cause. Wrap() builds "prefix: cause" and keeps the cause
// attached (and its kind), so a caller can still reach the platform's own error.
class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther)
      : text_(std::move(text)), kind_(kind) {}
  static Error Wrap(const std::string& prefix, Error cause) {
    Error e(prefix + ": " + cause.text_, cause.kind_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  ErrorKind kind() const { return kind_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  ErrorKind kind_ = ErrorKind::kOther;
};

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::make_shared<const Error>(std::move(error))) {}  // NOLINT
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<const Error> error_;
};

}  // namespace tiltara

#endif  // TILTARA_COMMON_ERROR_H_
