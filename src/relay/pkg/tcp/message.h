// RTSP/HTTP messages: header fields in order, requests and responses, and their text forms.
#ifndef VIDARO_PKG_TCP_MESSAGE_H_
#define VIDARO_PKG_TCP_MESSAGE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/core/io.h"
#include "relay/pkg/tcp/url.h"

namespace vidaro::tcp {

// "CSeq" -> "Cseq", "www-authenticate" -> "Www-Authenticate".
std::string CanonicalKey(std::string_view name);
// ASCII case-insensitive equality, as header names and auth schemes compare.
bool EqualFold(std::string_view a, std::string_view b);
// An RFC 7230 tchar: a character of a token (header names, auth schemes and parameters).
bool IsTokenChar(char c);

// Header fields in insertion order. Names compare without regard to case; Set and Add store
// the canonical form, SetVerbatim the name exactly as spelled (some peers want "CSeq").
class Header {
 public:
  std::string Get(std::string_view name) const;  // the first value, or ""
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void SetVerbatim(std::string name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool empty() const { return fields_.empty(); }

  struct Field {
    std::string name;
    std::vector<std::string> values;
  };
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  Field* Find(std::string_view name);
  const Field* Find(std::string_view name) const;
  std::vector<Field> fields_;
};

struct Request {
  std::string Method;
  Url URL;
  std::string Proto;
  Header header;
  std::optional<std::string> Body;  // present (even empty) means written and counted

  // The wire form. Only the first value of each header is written.
  std::string String() const;
  // The wire form for a log line: credentials in the address and Authorization hidden.
  std::string LogString() const;
};

struct Response {
  std::string Status;  // "200 OK"
  int StatusCode = 0;  // filled when reading
  std::string Proto;
  Header header;
  std::optional<std::string> Body;
  const Request* request = nullptr;  // the request answered, when writing

  std::string String() const;
  std::string LogString() const;
};

// Bounds on what a peer may send in one message; past them the connection is ended.
struct MessageLimits {
  size_t max_header_block = 64 * 1024;  // request or status line and headers, blank line included
  size_t max_body = 1024 * 1024;
};

// Parsing over bytes already received. Each returns the message and the bytes it took, nothing
// while the message is incomplete (more input needed), or an error that ends the connection.
// need, when given and the message is incomplete: the whole size it takes once its header block
// is in (only the body is missing), else 0 (a line is still missing), so a caller that is fed
// in small pieces can wait instead of reading the same lines again.
template <class T>
struct Parsed {
  T message;
  size_t consumed = 0;
};
Result<std::optional<Parsed<Request>>> ParseRequest(std::string_view in,
                                                    const MessageLimits& limits = {},
                                                    size_t* need = nullptr);
Result<std::optional<Parsed<Response>>> ParseResponse(std::string_view in,
                                                      const MessageLimits& limits = {},
                                                      size_t* need = nullptr);

}  // namespace vidaro::tcp

#endif  // VIDARO_PKG_TCP_MESSAGE_H_
