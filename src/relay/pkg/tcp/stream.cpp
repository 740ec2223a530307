// TCP and TLS connections as byte streams: reads with deadlines, whole writes, close.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>

#include "relay/core/awaitable.h"
#include "relay/pkg/tcp/dial.h"
#include "relay/pkg/tcp/stream_asio.h"

namespace vidaro::tcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using core::kTuple;

Error Timeout(const char* what) { return Error(std::string(what) + ": i/o timeout", ErrorKind::kTimeout); }

Error IoError(const boost::system::error_code& ec, const char* what) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return core::Eof();
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return Error(std::string(what) + ": use of closed network connection", ErrorKind::kClosed);
  }
  return Error(std::string(what) + ": " + ec.message());
}

// Over a TCP socket or a TLS stream on one. Close shuts the socket down, which the kernel does
// safely from any thread and which wakes the waits in progress; the descriptor itself is
// released with the object.
template <class S>
class AsioStream : public Stream {
 public:
  explicit AsioStream(std::unique_ptr<S> s) : s_(std::move(s)) {
    boost::system::error_code ec;
    auto& sock = Lowest();
    if (auto ep = sock.remote_endpoint(ec); !ec) remote_ = core::FormatEndpoint(ep);
    if (auto ep = sock.local_endpoint(ec); !ec) local_ = core::FormatEndpoint(ep);
  }

  asio::awaitable<Result<size_t>> ReadSome(core::MutableBytes buf,
                                           Clock::time_point deadline) override {
    if (closed_) co_return Error("read: use of closed network connection", ErrorKind::kClosed);
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto r = co_await (s_->async_read_some(asio::buffer(buf.data(), buf.size()), kTuple) ||
                       timer.async_wait(kTuple));
    if (r.index() == 1) co_return Timeout("read");
    auto [ec, n] = std::get<0>(r);
    if (n > 0) co_return n;
    if (!ec) co_return core::Eof();
    co_return IoError(ec, "read");
  }

  asio::awaitable<Status> WriteAll(core::Bytes data, Clock::time_point deadline) override {
    if (closed_) co_return Error("write: use of closed network connection", ErrorKind::kClosed);
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto r = co_await (asio::async_write(*s_, asio::buffer(data.data(), data.size()), kTuple) ||
                       timer.async_wait(kTuple));
    if (r.index() == 1) {
      Close();  // part of the bytes may be out: the stream cannot go on
      co_return Timeout("write");
    }
    if (auto [ec, n] = std::get<0>(r); ec) co_return IoError(ec, "write");
    co_return Status();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(Lowest().native_handle(), SHUT_RDWR);
  }

  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }

 private:
  core::Tcp::socket& Lowest() {
    if constexpr (std::is_same_v<S, core::Tcp::socket>) {
      return *s_;
    } else {
      return s_->next_layer();
    }
  }

  std::unique_ptr<S> s_;
  std::atomic<bool> closed_{false};
  std::string remote_, local_;
};

}  // namespace

StreamPtr WrapTcp(core::Tcp::socket sock) {
  return std::make_shared<AsioStream<core::Tcp::socket>>(
      std::make_unique<core::Tcp::socket>(std::move(sock)));
}

StreamPtr WrapTls(std::unique_ptr<core::TlsStream> tls) {
  return std::make_shared<AsioStream<core::TlsStream>>(std::move(tls));
}

asio::awaitable<Result<Dialed>> Dial(Url url, std::chrono::milliseconds timeout) {
  auto plan = PlanDial(url);
  if (!plan) co_return plan.error();
  std::string host = plan->address, port;
  if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  Dialed out;
  if (!plan->tls) {
    auto sock = co_await core::DialTcp(host, port, timeout);
    if (!sock) co_return sock.error();
    out.stream = WrapTcp(std::move(*sock));
  } else {
    auto tls = co_await core::DialTls(host, port, timeout, plan->verify);
    if (!tls) co_return tls.error();
    out.stream = WrapTls(std::move(*tls));
  }
  url.scheme = plan->scheme_after;
  out.url = std::move(url);
  co_return out;
}

}  // namespace vidaro::tcp
