// The server side of one WebSocket: reading messages, the one ordered writer and its watchdog.
// Threads and lock order: see ws_conn.h.
#include "relay/modules/api/ws_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "relay/core/awaitable.h"

namespace vidaro::api {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using core::kTuple;

namespace {
constexpr auto kWsWriteTimeout = 5s;
constexpr auto kWsWatchPeriod = 1s;  // how often the write watchdog looks
constexpr size_t kWsQueueLimit = 16 * 1024 * 1024;  // replies queued for a client that reads none
constexpr size_t kWsReadAhead = 64;                 // client messages read ahead of the handler
constexpr size_t kWsReadAheadBytes = 4 * 1024 * 1024;
}  // namespace

WsConn::WsConn(WsStream ws)
    : ws_(std::move(ws)),
      sig_(std::make_shared<core::Signal>(ws_.get_executor())),
      write_timer_(ws_.get_executor()),
      arrived_(std::make_shared<core::Signal>(ws_.get_executor())),
      room_(std::make_shared<core::Signal>(ws_.get_executor())),
      gone_(std::make_shared<core::Signal>(ws_.get_executor())) {}

asio::awaitable<Result<core::WebSocket::Message>> WsConn::ReadOne() {
  beast::flat_buffer buf;
  auto [ec, n] = co_await ws_.async_read(buf, kTuple);
  if (ec) {
    // A close frame without a status reads as 1005, the number RFC 6455 gives it.
    const auto code = ws_.reason().code;
    if (ec == websocket::error::closed) {
      co_return Error("websocket: close " + std::to_string(code == 0 ? 1005 : code),
                      ErrorKind::kEndOfStream);
    }
    co_return Error(ec.message());
  }
  Message m;
  m.binary = ws_.got_binary();
  m.data = beast::buffers_to_string(buf.data());
  co_return m;
}

// Reads until the connection ends, holding at most a few messages the handler has not taken
// (a client that sends faster than its messages are handled waits for room).
asio::awaitable<void> WsConn::ReadLoop(std::shared_ptr<WsConn> self) {
  for (;;) {
    while (self->inbox_.size() >= kWsReadAhead || self->inbox_bytes_ >= kWsReadAheadBytes) {
      co_await self->room_->Wait();
    }
    Result<Message> m = co_await self->ReadOne();
    const bool end = !m.ok();
    if (!end) self->inbox_bytes_ += m->data.size();
    self->inbox_.push_back(std::move(m));
    self->arrived_->Notify();
    if (end) break;
  }
  self->ended_ = true;
  self->gone_->Notify();
}

asio::awaitable<Result<core::WebSocket::Message>> WsConn::Read() {
  if (!reading_) {
    reading_ = true;
    // A close frame is the client's end at once, while the closing handshake still runs (the
    // read ends only once the client has closed its side).
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      ended_ = true;
      gone_->Notify();
    });
    asio::co_spawn(ws_.get_executor(), ReadLoop(shared_from_this()), asio::detached);
  }
  while (inbox_.empty()) co_await arrived_->Wait();
  Result<Message> m = std::move(inbox_.front());
  if (!m.ok()) co_return m;  // the end stays for every later Read
  inbox_.pop_front();
  inbox_bytes_ -= m->data.size();
  room_->Notify();
  co_return m;
}

// The reader sees the client's end, or its close frame, whatever the handler is doing.
asio::awaitable<Status> WsConn::ClientGone() {
  std::shared_ptr<core::Signal> gone = gone_;
  for (;;) {
    if (ended_) break;
    const bool notified = co_await gone->Wait();
    if (!notified) co_return Error("websocket: watch ended", ErrorKind::kClosed);
  }
  co_return Error("websocket: client gone", ErrorKind::kClosed);
}

bool WsConn::Send(bool binary, std::string data) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queued_bytes_ += data.size();
    if (queued_bytes_ > kWsQueueLimit) {
      closed_ = true;  // the client reads nothing: let it go rather than grow without bound
    } else {
      queue_.push_back(Item{binary, std::move(data), nullptr});
    }
  }
  sig_->Notify();
  return true;
}

void WsConn::Attach(std::shared_ptr<core::Output> out) {
  if (!out) return;
  std::weak_ptr<core::Signal> weak = sig_;
  out->SetReady([weak] {
    if (auto s = weak.lock()) s->Notify();
  });
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(Item{true, {}, std::move(out)});
  }
  sig_->Notify();
}

void WsConn::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  sig_->Notify();
}

void WsConn::CloseSocket() {
  Close();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
}

asio::awaitable<void> WsConn::WriteLoop(std::shared_ptr<WsConn> self) {
  co_await self->Writes();
  {
    std::lock_guard lock(self->mu_);
    self->closed_ = true;
    self->queue_.clear();
  }
  self->outputs_.clear();
  if (self->ws_.is_open()) {
    asio::steady_timer timer(self->ws_.get_executor(), 2s);
    co_await (self->ws_.async_close(websocket::close_code::normal, kTuple) ||
              timer.async_wait(kTuple));
  }
  beast::error_code ignored;
  beast::get_lowest_layer(self->ws_).close(ignored);
}

template <class Buffers>
asio::awaitable<bool> WsConn::WriteOne(bool binary, const Buffers& b) {
  ws_.binary(binary);
  // The watchdog below closes the socket of a write that does not finish in time; a timer
  // armed and cancelled per message would cost more than the write.
  write_since_ = std::chrono::steady_clock::now();
  writing_ = true;
  if (!watching_) Watch();
  auto [ec, n] = co_await ws_.async_write(b, kTuple);
  writing_ = false;
  co_return !ec;
}

// On the strand: checks the write under way now and then while the writer is alive.
void WsConn::Watch() {
  watching_ = true;
  write_timer_.expires_after(kWsWatchPeriod);
  write_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->watching_ = false;
    if (ec || !self->writing_) return;  // idle: the next write starts the watch again
    if (std::chrono::steady_clock::now() - self->write_since_ >= kWsWriteTimeout) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
      return;
    }
    self->Watch();
  });
}

asio::awaitable<void> WsConn::Writes() {
  std::deque<Item> items;
  std::vector<core::Chunk> chunks;
  for (;;) {
    bool closing;
    {
      std::lock_guard lock(mu_);
      items.swap(queue_);
      queued_bytes_ = 0;
      closing = closed_;
    }
    bool wrote = false;
    for (auto& item : items) {
      if (item.attach) {
        outputs_.push_back(std::move(item.attach));
        continue;
      }
      wrote = true;
      if (!co_await WriteOne(item.binary, asio::buffer(item.data))) co_return;
    }
    items.clear();
    for (size_t i = 0; i < outputs_.size();) {
      chunks.clear();
      const bool open = outputs_[i]->Take(chunks);
      for (const auto& c : chunks) {
        wrote = true;
        if (!co_await WriteOne(true, Buffers(c))) co_return;
      }
      if (!open && chunks.empty()) {
        outputs_.erase(outputs_.begin() + static_cast<ptrdiff_t>(i));
      } else {
        i++;
      }
    }
    if (wrote) continue;
    if (closing) co_return;
    co_await sig_->Wait();
  }
}

}  // namespace vidaro::api
