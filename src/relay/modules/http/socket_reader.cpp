// The connected TCP socket of a source: dialing within 3 s, reads on the I/O pool and blocking
// reads.
#include "relay/modules/http/socket_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <optional>

#include "relay/core/awaitable.h"
#include "relay/core/net.h"
#include "relay/core/socket.h"

namespace vidaro::http {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kDialLimit = 3s;

struct SocketReader::State {
  explicit State(core::Tcp::socket s) : strand(asio::make_strand(core::IoContext())), sock(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  core::Tcp::socket sock;
  bool closed = false;  // on the strand
};

SocketReader::SocketReader(std::shared_ptr<State> state) : state_(std::move(state)) {}

SocketReader::~SocketReader() { (void)Close(); }

namespace {

using Dialed = std::promise<Result<core::Tcp::socket>>;

asio::awaitable<void> DialInto(std::string host, std::string port, std::shared_ptr<Dialed> p) {
  p->set_value(co_await core::DialTcp(std::move(host), std::move(port), kDialLimit));
}

}  // namespace

Result<std::shared_ptr<SocketReader>> SocketReader::Dial(const std::string& host,
                                                         const std::string& port) {
  auto p = std::make_shared<Dialed>();
  auto f = p->get_future();
  asio::co_spawn(core::IoContext(), DialInto(host, port, p), [p](std::exception_ptr e) {
    if (e) p->set_value(Error("dial tcp " + std::string("failed")));
  });
  Result<core::Tcp::socket> sock = f.get();
  if (!sock) return sock.error();
  return std::shared_ptr<SocketReader>(
      new SocketReader(std::make_shared<State>(std::move(sock).value())));
}

core::IoResult SocketReader::Read(core::MutableBytes dst) {
  auto done = std::make_shared<std::promise<core::IoResult>>();
  auto result = done->get_future();
  asio::post(state_->strand, [s = state_, dst, done] {
    if (s->closed) {
      done->set_value({0, Error("read tcp: use of closed network connection", ErrorKind::kClosed)});
      return;
    }
    s->sock.async_read_some(asio::buffer(dst.data(), dst.size()),
                            asio::bind_executor(s->strand, [done](const boost::system::error_code& ec,
                                                                  size_t n) {
                              if (ec == asio::error::eof) return done->set_value({n, core::Eof()});
                              if (ec) return done->set_value({n, Error("read tcp: " + ec.message())});
                              done->set_value({n, {}});
                            }));
  });
  return result.get();
}

namespace {

using core::kTuple;

// Optional only because a spawned task's value must be default-constructible.
asio::awaitable<std::optional<Result<size_t>>> ReadOnStrand(
    std::shared_ptr<SocketReader::State> s, core::MutableBytes dst) {
  if (s->closed) {
    co_return Error("read tcp: use of closed network connection", ErrorKind::kClosed);
  }
  auto [ec, n] = co_await s->sock.async_read_some(asio::buffer(dst.data(), dst.size()), kTuple);
  if (ec == asio::error::eof && n == 0) co_return size_t{0};
  if (ec && n == 0) co_return Error("read tcp: " + ec.message());
  co_return n;
}

}  // namespace

asio::awaitable<Result<size_t>> SocketReader::ReadSome(core::MutableBytes dst) {
  // On the socket's strand, where Close runs too.
  auto got = co_await asio::co_spawn(state_->strand, ReadOnStrand(state_, dst), asio::use_awaitable);
  co_return std::move(*got);
}

Status SocketReader::Close() {
  asio::post(state_->strand, [s = state_] {
    if (s->closed) return;
    s->closed = true;
    boost::system::error_code ec;
    s->sock.shutdown(core::Tcp::socket::shutdown_both, ec);
    s->sock.close(ec);  // a read that waits ends with operation_aborted
  });
  return {};
}

}  // namespace vidaro::http
