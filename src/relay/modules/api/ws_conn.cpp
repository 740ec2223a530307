// The server side of one WebSocket: reading messages, the one ordered writer and its watchdog.
// Threads and lock order: see ws_conn.h.
#include "relay/modules/api/ws_conn.h"

#include <boost/asio/co_spawn.hpp>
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
// What one client's messages may hold while the handler has not taken them; each message
// counts with its keeping besides its bytes, so that many tiny ones are bounded too.
constexpr size_t kWsInboxBytes = 1024 * 1024;
constexpr size_t kWsMessageCost = 64;
}  // namespace

WsConn::WsConn(WsStream ws)
    : ws_(std::move(ws)),
      sig_(std::make_shared<core::Signal>(ws_.get_executor())),
      write_timer_(ws_.get_executor()),
      arrived_(std::make_shared<core::Signal>(ws_.get_executor())),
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

// Reads until the connection ends, whatever the handler is doing, so that the client's end
// or close frame is always seen. A client that makes the relay hold more than the inbox bound
// is closed with 1009, as one whose message passes the largest is by the read itself.
asio::awaitable<void> WsConn::ReadLoop(std::shared_ptr<WsConn> self) {
  for (;;) {
    Result<Message> m = co_await self->ReadOne();
    if (!m.ok()) {
      self->end_ = m.error();
      break;
    }
    const size_t cost = m->data.size() + kWsMessageCost;
    if (self->inbox_bytes_ + cost > kWsInboxBytes) {
      self->end_ = Error("websocket: client sent more than its messages may hold",
                         ErrorKind::kClosed);
      self->close_code_ = websocket::close_code::too_big;
      self->Close();  // the writer says goodbye with the code
      break;
    }
    self->inbox_bytes_ += cost;
    self->inbox_.push_back(std::move(*m));
    self->arrived_->Notify();
  }
  self->End();
}

// On the strand: the client has gone; what it queued is dropped, not handled.
void WsConn::End() {
  ended_ = true;
  inbox_.clear();
  inbox_bytes_ = 0;
  arrived_->Notify();
  gone_->Notify();
}

asio::awaitable<Result<core::WebSocket::Message>> WsConn::Read() {
  if (!reading_) {
    reading_ = true;
    // A close frame is the client's end at once, while the closing handshake still runs (the
    // read ends only once the client has closed its side).
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      End();
    });
    asio::co_spawn(ws_.get_executor(), ReadLoop(shared_from_this()), LogException);
  }
  while (inbox_.empty() && !ended_) co_await arrived_->Wait();
  if (ended_) {
    if (end_) co_return *end_;  // the end stays for every later Read
    const auto code = ws_.reason().code;
    co_return Error("websocket: close " + std::to_string(code == 0 ? 1005 : code),
                    ErrorKind::kEndOfStream);
  }
  Message m = std::move(inbox_.front());
  inbox_.pop_front();
  inbox_bytes_ -= m.data.size() + kWsMessageCost;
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
    co_await (self->ws_.async_close(self->close_code_, kTuple) ||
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
