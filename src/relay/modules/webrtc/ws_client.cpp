// The WebSocket signalling channel of a source client, plain or TLS, every wait bounded.
#include "relay/modules/webrtc/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <deque>

#include "relay/core/any_stream.h"
#include "relay/core/cancel.h"
#include "relay/pkg/tcp/auth.h"
#include "relay/pkg/tcp/url.h"

namespace vidaro::webrtc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Carries signalling text over a WebSocket from blocking calls: Dial resolves, connects, sets up
// TLS for "wss" and upgrades, all on a private io_context turned by the calling thread. After that
// one read is kept pending and writes are queued, but their completions run only while Run or
// Close turns the context. Messages gather in `in` until Take collects them, and the first error
// stops further reads and writes. Stop may come from another thread, so it touches just the atomic
// flag and the context.
struct WsChannel::Impl {
  asio::io_context ioc;
  // Plain or TLS underneath: the WebSocket code is the same for both.
  std::unique_ptr<websocket::stream<core::AnyStream>> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> out;  // the first one is being written
  bool writing = false;
  std::deque<std::string> in;
  tiltara::Status failed;
  std::atomic<bool> stopped{false};  // the dial's stop: every wait ends
  std::unique_ptr<core::OnCancel> on_stop;  // last: gone before the context

  // Any thread.
  void Stop() {
    // The flag is set before the context stops: a waiter whose restart() undoes the stop still
    // finds the flag in its loop condition.
    stopped = true;
    ioc.stop();
  }

  void Fail(const beast::error_code& ec) {
    // Only the first error is kept, so the aborted read that follows a close cannot hide the
    // cause.
    if (failed.ok()) failed = tiltara::Error("websocket: " + ec.message());
  }
  void ReadNext() {
    ws->read_message_max(1 << 20);  // a signalling message is a few kilobytes
    ws->async_read(buffer, [this](beast::error_code ec, size_t) {
      if (ec) return Fail(ec);
      in.push_back(beast::buffers_to_string(buffer.data()));
      // Without this the next message would be appended to the bytes of this one.
      buffer.consume(buffer.size());
      ReadNext();
    });
  }
  void WriteNext() {
    // Beast allows one write at a time, so with A and B queued, B starts from A's completion. A
    // stays at the front until then because the write reads from its memory, which push_back does
    // not move.
    if (writing || out.empty() || !failed.ok()) return;
    writing = true;
    ws->text(true);
    ws->async_write(asio::buffer(out.front()), [this](beast::error_code ec, size_t) {
      writing = false;
      if (ec) return Fail(ec);
      out.pop_front();
      WriteNext();
    });
  }
  void CloseSocket() {
    beast::error_code ec;
    // `ws` is null while the name is being resolved and again after Close.
    if (ws) ws->next_layer().Lowest().socket().close(ec);
  }

  // Runs the context until `done` or the timeout; on the timeout the socket is closed so the
  // operation ends (with an error) before returning.
  bool RunFor(const bool& done, std::chrono::milliseconds timeout) {
    ioc.restart();
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done && !stopped && std::chrono::steady_clock::now() < end) {
      if (ioc.run_one_until(end) == 0) break;
    }
    if (done) return true;
    CloseSocket();
    ioc.restart();
    // The dial's handlers refer to its locals, so aborted ones get up to a second to finish while
    // those still exist.
    ioc.run_for(std::chrono::seconds(1));
    return false;
  }
};

WsChannel::WsChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsChannel::~WsChannel() { Close(); }

// The timeout applies twice, once to the name lookup and once to connect, TLS and upgrade
// together: with 5000 ms a dial can take nearly 10 s, plus up to a second of draining when a wait
// runs out.
tiltara::Result<std::unique_ptr<WsChannel>> WsChannel::Dial(const std::string& text,
                                                            std::chrono::milliseconds timeout) {
  auto url = vidaro::tcp::ParseUrl(text);
  if (!url.ok()) return url.error();
  std::string auth;
  if (!url->user.empty() || !url->password.empty()) {
    auth = "Basic " + vidaro::tcp::B64({url->user, url->password});
  }
  const bool tls = url->scheme == "wss";
  std::string port = url->Port();
  if (port.empty()) port = tls ? "443" : "80";
  const std::string host = url->Hostname();
  // An empty path with the query "a=1" gives "/?a=1".
  std::string target = url->path.empty() ? "/" : url->path;
  if (!url->raw_query.empty()) target += "?" + url->raw_query;

  auto impl = std::make_unique<Impl>();
  // Registered before the first wait, so a stop can end each of them. The raw pointer stays good
  // when `impl` moves into the channel, since the Impl itself stays where it is.
  impl->on_stop = std::make_unique<core::OnCancel>([i = impl.get()] { i->Stop(); });
  auto ended = [&] {
    return tiltara::Error("webrtc: dial " + host + (impl->stopped ? ": stopped" : ": timeout"));
  };
  tcp::resolver resolver(impl->ioc);
  beast::error_code ec;
  bool done = false;
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(host, port, [&](beast::error_code e, tcp::resolver::results_type r) {
    ec = e;
    endpoints = std::move(r);
    done = true;
  });
  if (!impl->RunFor(done, timeout)) return ended();
  if (ec) return tiltara::Error("dial tcp " + host + ":" + port + ": " + ec.message());

  // `auth` is captured by value because the stream keeps the decorator after Dial returns.
  auto decorate = [auth](websocket::request_type& req) {
    if (!auth.empty()) req.set(beast::http::field::authorization, auth);
  };
  // Still true from the lookup; left so, the next RunFor would return before anything had
  // connected.
  done = false;
  tiltara::Status refused;  // the TLS session could not be set up
  impl->ws = std::make_unique<websocket::stream<core::AnyStream>>(
      core::AnyStream(beast::tcp_stream(impl->ioc)));
  auto& ws = *impl->ws;
  ws.set_option(websocket::stream_base::decorator(decorate));
  auto upgrade = [&] {
    ws.async_handshake(url->host, target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
  };
  // Each way out of this chain sets `done`; a branch that did not would hold the dial until its
  // timeout.
  ws.next_layer().Lowest().async_connect(endpoints, [&](beast::error_code e, auto) {
    if (e) {
      ec = e;
      done = true;
      return;
    }
    if (!tls) return upgrade();
    // The signalling server's certificate is checked against the system's roots and its name.
    if (refused = ws.next_layer().StartTls(host, true); !refused.ok()) {
      done = true;
      return;
    }
    ws.next_layer().async_tls_handshake([&](beast::error_code e2) {
      if (e2) {
        ec = e2;
        done = true;
        return;
      }
      upgrade();
    });
  });
  if (!impl->RunFor(done, timeout)) return ended();
  // Checked before `ec`, which is still clear when StartTls refuses and would let the dial pass as
  // connected.
  if (!refused.ok()) return tiltara::Error::Wrap("websocket: tls " + host, refused.error());
  if (ec) return tiltara::Error("websocket: bad handshake: " + ec.message());
  impl->ReadNext();
  return std::unique_ptr<WsChannel>(new WsChannel(std::move(impl)));
}

void WsChannel::Send(std::string text) {
  impl_->out.push_back(std::move(text));
  impl_->WriteNext();
}

void WsChannel::Run(std::chrono::milliseconds timeout) {
  // Messages not yet taken make Run return at once, so a caller has to Take between runs to wait
  // for new ones.
  if (!impl_->failed.ok() || !impl_->in.empty()) return;
  impl_->ioc.restart();
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (impl_->failed.ok() && !impl_->stopped && impl_->in.empty() &&
         std::chrono::steady_clock::now() < end) {
    if (impl_->ioc.run_one_until(end) == 0) break;
  }
}

std::vector<std::string> WsChannel::Take() {
  std::vector<std::string> out(impl_->in.begin(), impl_->in.end());
  impl_->in.clear();
  return out;
}

tiltara::Status WsChannel::Failed() const {
  if (impl_->failed.ok() && impl_->stopped) return tiltara::Error("websocket: stopped");
  return impl_->failed;
}

void WsChannel::Close() {
  if (!impl_) return;
  // Pending writes get a moment to leave, then the socket closes.
  if (!impl_->out.empty() && impl_->failed.ok() && !impl_->stopped) {
    impl_->ioc.restart();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Ends when the queue is empty, an error comes, or run_one_until returns 0 because the second
    // is over or the context was stopped.
    while (!impl_->out.empty() && impl_->failed.ok() && impl_->ioc.run_one_until(end) > 0) {
    }
  }
  impl_->CloseSocket();
  impl_->ioc.restart();
  impl_->ioc.poll();  // the read's completion, before the stream goes
  impl_->ws.reset();
}

}  // namespace vidaro::webrtc
