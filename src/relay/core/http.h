#ifndef VIDARO_CORE_HTTP_H_
#define VIDARO_CORE_HTTP_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/core/io.h"

namespace vidaro::core {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  std::string Get(std::string_view name) const;  // the first value, or ""
  bool Has(std::string_view name) const;
  void Set(std::string name, std::string value);  // replaces every earlier one
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

using Query = std::map<std::string, std::vector<std::string>>;

// The relay's view of one HTTP request; no server types leak into handlers.
struct Request {
  std::string method;       // "GET"
  std::string target;       // "/api/streams?src=x"
  std::string path;         // "/api/streams" (percent-decoded)
  std::string raw_query;    // "src=x"
  Query query;              // decoded, values in order
  Headers header;
  std::string body;
  std::string remote_addr;  // "127.0.0.1:5000", "[::1]:5000"
  bool local_socket = false;

  // The first value of a query key, or "".
  std::string QueryValue(std::string_view key) const;
};

// A WebSocket connection handed to a handler after an upgrade. Blocking; call from the
// handler's own task. One reader at a time; writes are serialised inside.
class WebSocket {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };
  virtual ~WebSocket() = default;
  virtual Result<Message> Read() = 0;
  // Each write has its own deadline; a write that does not finish in time fails.
  virtual Status WriteText(std::string_view text) = 0;
  virtual Status WriteBinary(Bytes data) = 0;
  virtual void Close() = 0;
};

// How a handler answers. Output is buffered until the handler returns, unless it calls Flush:
// then the answer streams (chunked) and each Write waits for the socket.
class ResponseWriter : public Writer, public Flusher {
 public:
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  IoResult Write(Bytes data) override = 0;
  void Flush() override = 0;
  // Turns the request into a WebSocket (the answer is the upgrade); the handler keeps it.
  virtual Result<std::shared_ptr<WebSocket>> Upgrade() = 0;

  IoResult Write(std::string_view text) { return Write(AsBytes(text)); }
};

using HttpHandler = std::function<void(ResponseWriter& w, const Request& r)>;

// Plain-text error answer: the status and the text followed by a newline.
void HttpError(ResponseWriter& w, std::string_view text, int status);

}  // namespace vidaro::core

#endif  // VIDARO_CORE_HTTP_H_
