#ifndef VIDARO_CORE_ANY_STREAM_H_
#define VIDARO_CORE_ANY_STREAM_H_

// One stream type for the clients that speak HTTP or WebSocket over TCP or TLS. Beast's
// composed operations (an HTTP exchange, a WebSocket read or write) are compiled once for it
// instead of once per transport; each read and write of theirs passes through one
// type-erased call to the transport underneath, and only those few calls are compiled for
// TLS. Threads: none of its own; like the stream it wraps, one operation of a kind at a time,
// from the stream's executor. Asio types: include from .cpp files only.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <memory>
#include <string>

#include "relay/core/io.h"

namespace vidaro::core {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using SizeHandler = boost::asio::any_completion_handler<void(boost::system::error_code, size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // The first buffers of a sequence (a read or write may stop after any of them).
  template <class Buffer>
  struct Run {
    template <class Sequence>
    explicit Run(const Sequence& seq) {
      for (auto it = boost::asio::buffer_sequence_begin(seq);
           it != boost::asio::buffer_sequence_end(seq) && n < kMax; ++it) {
        Buffer b(*it);
        if (b.size() > 0) items[n++] = b;
      }
    }
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + n; }

    static constexpr size_t kMax = 16;
    std::array<Buffer, kMax> items;
    size_t n = 0;
  };
  using MutableRun = Run<boost::asio::mutable_buffer>;
  using ConstRun = Run<boost::asio::const_buffer>;

  // What lies underneath: the TCP stream, or a TLS session over it.
  class Transport {
   public:
    virtual ~Transport() = default;
    virtual boost::beast::tcp_stream& Lowest() = 0;
    virtual bool Tls() const = 0;
    // `ex` is where `done` runs: the executor the caller's handler is associated with.
    virtual void ReadSome(const MutableRun& into, SizeHandler done, executor_type ex) = 0;
    virtual void WriteSome(const ConstRun& from, SizeHandler done, executor_type ex) = 0;
    virtual void Teardown(boost::beast::role_type role, boost::system::error_code& ec) = 0;
    virtual void AsyncTeardown(boost::beast::role_type role, DoneHandler done,
                               executor_type ex) = 0;
  };

  explicit AnyStream(boost::beast::tcp_stream tcp);
  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;
  ~AnyStream();

  // Puts a TLS client session over the TCP stream: SNI `host`, and the peer's certificate
  // checked against the system's roots and `host` unless `verify` is false. The handshake is
  // async_tls_handshake's.
  Status StartTls(const std::string& host, bool verify);

  boost::beast::tcp_stream& Lowest() { return t_->Lowest(); }
  bool Tls() const { return t_->Tls(); }
  executor_type get_executor() { return t_->Lowest().get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const MutableRun& run) {
          executor_type ex = boost::asio::get_associated_executor(handler, get_executor());
          t_->ReadSome(run, SizeHandler(std::move(handler)), std::move(ex));
        },
        token, MutableRun(buffers));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const ConstRun& run) {
          executor_type ex = boost::asio::get_associated_executor(handler, get_executor());
          t_->WriteSome(run, SizeHandler(std::move(handler)), std::move(ex));
        },
        token, ConstRun(buffers));
  }
  // The TLS client handshake after StartTls.
  template <class Token>
  auto async_tls_handshake(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          executor_type ex = boost::asio::get_associated_executor(handler, get_executor());
          TlsHandshake(DoneHandler(std::move(handler)), std::move(ex));
        },
        token);
  }

  Transport& transport() { return *t_; }

 private:
  void TlsHandshake(DoneHandler done, executor_type ex);

  std::unique_ptr<Transport> t_;
};

// What Beast's WebSocket code finds by argument lookup: the closing handshake over the stream,
// and the socket's close when a deadline passes.
void teardown(boost::beast::role_type role, AnyStream& s, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, AnyStream& s, Handler&& handler) {
  AnyStream::executor_type ex = boost::asio::get_associated_executor(handler, s.get_executor());
  s.transport().AsyncTeardown(role, AnyStream::DoneHandler(std::forward<Handler>(handler)),
                              std::move(ex));
}
void beast_close_socket(AnyStream& s);

}  // namespace vidaro::core

#endif  // VIDARO_CORE_ANY_STREAM_H_
