// The relay's WebSocket API "api/ws": its messages, the per-client transport and Init.
#ifndef VIDARO_MODULES_WS_WS_H_
#define VIDARO_MODULES_WS_WS_H_

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "relay/core/http.h"
#include "relay/core/io.h"

namespace vidaro::core {
class Output;
class Registry;
}

namespace vidaro::ws {

// A JSON text message in either direction: {"type": ..., "value": ...}.
struct Message {
  std::string type;
  nlohmann::json value;  // null: no value

  // The value when it is a JSON text, else "".
  std::string String() const;
  nlohmann::json ToJSON() const;
  // Re-encodes the value and decodes it into `target` (a type nlohmann::json can convert to).
  template <class T>
  Status Unmarshal(T& target) const;
};

// What one received text frame holds.
enum class Parsed {
  kMessage,     // a message
  kTooDeep,     // JSON nested deeper than core::kMaxJsonDepth: answered with an error
  kNotMessage,  // not a JSON message: the connection ends
};
// A message is a JSON object with a text "type" and any "value"; anything else is not one.
Parsed ParseMessage(std::string_view data, Message& msg);

// One WebSocket client. Handlers keep per-client state in its context and register close
// callbacks; the server removes everything when the client goes.
class Transport {
 public:
  // Queues one frame for the client's writer (never blocks): binary when `binary`, else text.
  using WriteFunc = std::function<Status(bool binary, std::string_view payload)>;

  explicit Transport(core::Request request) : request_(std::move(request)) {}
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The HTTP upgrade request (URL query, headers, remote address).
  const core::Request& Request() const { return request_; }

  // Sends a message's JSON as one text frame; a failed write is not reported.
  void Write(const Message& msg);
  void Write(const nlohmann::json& value);
  // A writer whose every Write is one binary frame; it reports a refused write.
  core::Writer& Writer() { return writer_; }
  // Hands a streaming output to the client's one writer, after everything written before.
  void Attach(std::shared_ptr<core::Output> out);
  void OnAttach(std::function<void(std::shared_ptr<core::Output>)> f);

  // Runs `f` when the client goes, or at once when it has already gone.
  void OnClose(std::function<void()> f);
  // Completes when the client closes, for awaiting beside a handler's long wait (a dial);
  // from the handler, as core::WebSocket::ClientGone. Without a watch set by OnGone it
  // completes only when cancelled.
  boost::asio::awaitable<Status> ClientGone();
  void OnGone(std::function<boost::asio::awaitable<Status>()> f);
  void OnChange(std::function<void()> f);
  // Calls the change callback, then makes `f` the write function.
  void OnWrite(WriteFunc f);
  // Calls `f` with the per-client context map under the transport's lock.
  void WithContext(const std::function<void(std::map<std::string, std::any>&)>& f);
  // Runs the close callbacks in the order added and marks the transport closed.
  void Close();

 private:
  class BinaryWriter : public core::Writer {
   public:
    explicit BinaryWriter(Transport* t) : t_(t) {}
    core::IoResult Write(core::Bytes src) override;

   private:
    Transport* t_;
  };
  Status Send(bool binary, std::string_view payload);

  core::Request request_;
  std::mutex mu_;  // context_, closed_, on_change_, on_close_, gone_
  std::map<std::string, std::any> context_;
  bool closed_ = false;
  std::function<void()> on_change_;
  std::function<boost::asio::awaitable<Status>()> gone_;
  std::vector<std::function<void()>> on_close_;
  std::mutex write_mu_;  // write_ and the frames it sends
  WriteFunc write_;
  std::function<void(std::shared_ptr<core::Output>)> attach_;  // under write_mu_
  BinaryWriter writer_{this};
};

// Registers "api/ws". Message types are registered by the modules through
// core::Registry::HandleMessage and looked up here for every received message.
void Init(core::Registry& registry);

template <class T>
Status Message::Unmarshal(T& target) const {
  std::string text = value.dump();
  nlohmann::json again = nlohmann::json::parse(text, nullptr, false);
  if (again.is_discarded()) return Error("JSON序列化失败: invalid value");
  try {
    target = again.get<T>();
  } catch (const std::exception& e) {
    return Error::Wrap("JSON反序列化失败", Error(e.what()));
  }
  return {};
}

}  // namespace vidaro::ws

#endif  // VIDARO_MODULES_WS_WS_H_
