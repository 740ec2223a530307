// The server side of one WebSocket after its upgrade: one reader task takes the client's
// messages as they come and never stops (so that its end or close is seen while a handler
// waits; what it may make the relay hold is bounded, past that it is closed with 1009), the
// handler reads them in order, and one writer task sends everything the client receives
// (replies and attached outputs), in order.
//
// Threads: Read, ClientGone, the reader, WriteLoop, the write watchdog and CloseSocket run on
// the connection's strand (so the inbox needs no lock);
// Send, Attach and Close may come from any thread (handlers, sender tasks, close callbacks) and
// never block. Locks: mu_ is a leaf: nothing else is locked while it is held, and the writer
// takes an output's chunks and notifies its signal only after releasing it.
#ifndef VIDARO_MODULES_API_WS_CONN_H_
#define VIDARO_MODULES_API_WS_CONN_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/core/http.h"
#include "relay/core/signal.h"
#include "relay/modules/api/conn.h"

namespace vidaro::api {

class WsConn : public core::WebSocket, public std::enable_shared_from_this<WsConn> {
 public:
  explicit WsConn(WsStream ws);

  asio::awaitable<Result<Message>> Read() override;
  asio::awaitable<Status> ClientGone() override;
  bool Send(bool binary, std::string data) override;
  void Attach(std::shared_ptr<core::Output> out) override;
  void Close() override;

  // On the connection's strand: ends reads and writes at once (the server is stopping).
  void CloseSocket();

  // The writer task: runs until the connection closes, then says goodbye to the client.
  static asio::awaitable<void> WriteLoop(std::shared_ptr<WsConn> self);

 private:
  struct Item {
    bool binary = false;
    std::string data;
    std::shared_ptr<core::Output> attach;
  };

  asio::awaitable<Result<Message>> ReadOne();
  static asio::awaitable<void> ReadLoop(std::shared_ptr<WsConn> self);
  void End();
  template <class Buffers>
  asio::awaitable<bool> WriteOne(bool binary, const Buffers& b);
  void Watch();
  asio::awaitable<void> Writes();

  WsStream ws_;
  std::shared_ptr<core::Signal> sig_;
  asio::steady_timer write_timer_;  // the write watchdog
  std::chrono::steady_clock::time_point write_since_;
  bool writing_ = false, watching_ = false;  // the strand's
  std::mutex mu_;  // queue_, queued_bytes_, closed_
  std::deque<Item> queue_;
  size_t queued_bytes_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<core::Output>> outputs_;  // the writer's own

  // The strand's: messages read ahead of the handler (bounded in bytes), and the end.
  std::deque<Message> inbox_;
  size_t inbox_bytes_ = 0;
  bool reading_ = false;
  bool ended_ = false;  // the connection has ended, or the client has sent its close frame
  std::optional<Error> end_;  // how the reader ended, once it has
  websocket::close_code close_code_ = websocket::close_code::normal;  // the writer's goodbye
  std::shared_ptr<core::Signal> arrived_;  // for Read
  std::shared_ptr<core::Signal> gone_;     // for ClientGone, at the end
};

}  // namespace vidaro::api

#endif  // VIDARO_MODULES_API_WS_CONN_H_
