// The transports under AnyStream: TCP, and TLS over TCP.
#include "relay/core/any_stream.h"

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <type_traits>

#include "relay/core/socket.h"

namespace vidaro::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;

namespace {

// An erased handler that runs on the executor its original was associated with. (The erased
// handler's own executor type cannot be required to run later, as the socket and TLS code
// need; an I/O executor can.)
template <class... Args>
class Resume {
 public:
  using executor_type = AnyStream::executor_type;
  using allocator_type = asio::any_completion_handler_allocator<void, void(Args...)>;
  using cancellation_slot_type = asio::cancellation_slot;

  Resume(asio::any_completion_handler<void(Args...)> h, executor_type ex)
      : h_(std::move(h)), ex_(std::move(ex)) {}
  // Asio looks up a handler's executor through this member, so completions run on the executor
  // given to the constructor.
  executor_type get_executor() const noexcept { return ex_; }
  // Allocator and cancellation slot are passed through from the wrapped handler, so a caller's
  // cancellation still reaches the operation beneath.
  allocator_type get_allocator() const noexcept { return h_.get_allocator(); }
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return h_.get_cancellation_slot();
  }
  // Moves the handler out as it calls it, so a Resume can be invoked only once.
  void operator()(Args... args) { std::move(h_)(std::move(args)...); }

 private:
  asio::any_completion_handler<void(Args...)> h_;
  executor_type ex_;
};
using SizeResume = Resume<boost::system::error_code, size_t>;
using DoneResume = Resume<boost::system::error_code>;

// The same few calls for either transport; only these are compiled for each.
template <class Stream>
class StreamTransport final : public AnyStream::Transport {
 public:
  // The arguments go straight to the stream's constructor: a tcp_stream for plain TCP, a
  // tcp_stream and a TLS context for TLS.
  template <class... Args>
  explicit StreamTransport(Args&&... args) : s_(std::forward<Args>(args)...) {}
  Stream& stream() { return s_; }
  // Under TLS this is the TCP stream inside the session, not the session itself.
  beast::tcp_stream& Lowest() override { return beast::get_lowest_layer(s_); }
  // Fixed by the transport's type. The static_casts to TlsTransport below rely on it.
  bool Tls() const override { return !std::is_same_v<Stream, beast::tcp_stream>; }
  // May complete with fewer bytes than the buffers hold, as async_read_some does; over TLS they
  // are the decrypted ones.
  void ReadSome(const AnyStream::MutableRun& into, AnyStream::SizeHandler done,
                AnyStream::executor_type ex) override {
    s_.async_read_some(into, SizeResume(std::move(done), std::move(ex)));
  }
  void WriteSome(const AnyStream::ConstRun& from, AnyStream::SizeHandler done,
                 AnyStream::executor_type ex) override {
    s_.async_write_some(from, SizeResume(std::move(done), std::move(ex)));
  }
  void Teardown(beast::role_type role, boost::system::error_code& ec) override {
    using beast::websocket::teardown;
    // The unqualified call lets overload resolution choose by stream type: the TLS overload shuts
    // down the TLS session, the TCP one just the socket.
    teardown(role, s_, ec);
  }
  void AsyncTeardown(beast::role_type role, AnyStream::DoneHandler done,
                     AnyStream::executor_type ex) override {
    using beast::websocket::async_teardown;
    async_teardown(role, s_, DoneResume(std::move(done), std::move(ex)));
  }

 private:
  Stream s_;
};
using TcpTransport = StreamTransport<beast::tcp_stream>;
using TlsTransport = StreamTransport<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

AnyStream::AnyStream(beast::tcp_stream tcp) : t_(std::make_unique<TcpTransport>(std::move(tcp))) {}
AnyStream::~AnyStream() = default;

// Swaps the plain transport for a TLS one over the same connection. It sends nothing itself;
// TlsHandshake must follow before data is exchanged.
Status AnyStream::StartTls(const std::string& host, bool verify) {
  if (Tls()) return Error("tls: already started");
  // The TCP stream is moved into the new transport before the assignment destroys the old one, so
  // the connection survives. References taken earlier from Lowest() no longer hold. Tls() is true
  // from here on, even if a later step fails.
  t_ = std::make_unique<TlsTransport>(std::move(Lowest()), TlsClientContext(verify));
  auto& session = static_cast<TlsTransport&>(*t_).stream();
  // Sends the host name in the handshake, so a server with several names can pick the matching
  // certificate.
  if (!SSL_set_tlsext_host_name(session.native_handle(), host.c_str())) {
    return Error("server name refused");
  }
  // Ties the certificate to this host; a valid chain alone would also accept a certificate issued
  // for another name. With `verify` false no name check is installed.
  if (verify) session.set_verify_callback(ssl::host_name_verification(host));
  return {};
}

// Runs the client side of the handshake and reports through `done` on `ex`. StartTls must have
// succeeded first.
void AnyStream::TlsHandshake(DoneHandler done, executor_type ex) {
  DoneResume resume(std::move(done), std::move(ex));
  if (!Tls()) {
    // Posted rather than called directly, so `done` does not run inside this call even when the
    // error is known at once.
    asio::post(asio::append(std::move(resume), asio::error::make_error_code(
                                                   asio::error::operation_not_supported)));
    return;
  }
  static_cast<TlsTransport&>(*t_).stream().async_handshake(ssl::stream_base::client,
                                                             std::move(resume));
}

// Beast's WebSocket code finds this by argument-dependent lookup when AnyStream is its next layer,
// so the name, signature and namespace must stay.
void teardown(beast::role_type role, AnyStream& s, boost::system::error_code& ec) {
  s.transport().Teardown(role, ec);
}

// Also found by Beast through argument-dependent lookup, when it has to close the socket under an
// AnyStream.
void beast_close_socket(AnyStream& s) { beast::close_socket(s.Lowest().socket()); }

}  // namespace vidaro::core
