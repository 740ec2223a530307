// The connected TCP socket of a source: dialing within 3 s, reads on the I/O pool and blocking
// reads (both blocking forms end on their dial's stop).
#include "relay/modules/http/socket_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

#include "relay/core/awaitable.h"
#include "relay/core/blocking.h"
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

Result<std::shared_ptr<SocketReader>> SocketReader::Dial(const std::string& host,
                                                         const std::string& port) {
  Result<core::Tcp::socket> sock = core::BlockOn(core::DialTcp(host, port, kDialLimit));
  if (!sock) return sock.error();
  return std::shared_ptr<SocketReader>(
      new SocketReader(std::make_shared<State>(std::move(sock).value())));
}

core::IoResult SocketReader::Read(core::MutableBytes dst) {
  Result<size_t> n = core::BlockOn(ReadSome(dst));
  if (!n) return {0, n.error()};
  if (*n == 0 && !dst.empty()) return {0, core::Eof()};
  return {*n, {}};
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
