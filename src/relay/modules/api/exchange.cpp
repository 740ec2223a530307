// The request body, the ResponseWriter and the request view of one exchange on a connection.
// Threads: see exchange.h.
#include "relay/modules/api/exchange.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <vector>

#include "relay/core/awaitable.h"
#include "relay/core/peer_watch.h"
#include "relay/modules/api/ws_conn.h"

namespace vidaro::api {

using namespace asio::experimental::awaitable_operators;
using core::kTuple;

// Carries one exchange from a parsed request head to its answer. MakeView builds the request a
// handler sees, and the body is pulled from the socket only as the handler reads. Answers leave in
// one of three ways: Write gathers bytes that Answer sends after the handler, Stream sends a head
// and chunks while the handler waits, and Upgrade moves the socket into a WebSocket. The flags
// streaming_ and upgraded_ refuse writes or a second start after the last two. Headers count only
// if set before the head is sent.
asio::awaitable<Result<size_t>> RequestBody::Read(core::MutableBytes dst) {
  Parser& p = *c_->parser;
  if (p.is_done() || dst.empty()) co_return size_t{0};
  // The client holds its body back until told to go on, so this goes out at the first real read,
  // once per request. A handler that refuses without reading never invites the body.
  if (c_->expect_continue && !c_->continue_sent) {
    c_->continue_sent = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    c_->stream.expires_after(kWriteTimeout);
    if (auto [ec, n] = co_await asio::async_write(c_->stream, asio::buffer(kContinue), kTuple);
        ec) {
      co_return Error("http: " + ec.message());
    }
  }
  for (;;) {
    p.get().body().data = dst.data();
    p.get().body().size = dst.size();
    p.get().body().more = true;
    c_->stream.expires_after(kBodyTimeout);
    auto [ec, n] = co_await bhttp::async_read_some(c_->stream, c_->buf, p, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    // The parser writes straight into dst and lowers size to the room left: with 4096 bytes of
    // room and 3096 left, 1000 arrived. A full dst shows up as need_buffer, which is no failure.
    const size_t got = dst.size() - p.get().body().size;
    if (ec) {
      if (ec == beast::error::timeout) co_return Error("http: body: i/o timeout", ErrorKind::kTimeout);
      co_return Error("http: body: " + ec.message());
    }
    read_ += got;
    // Counts the body across calls, and a total equal to the limit still passes: with a limit of
    // 100, reads of 60 and 40 succeed and one more byte fails.
    if (read_ > limit_) co_return Error("http: request body too large");
    // A read may consume only chunk framing and yield no data. Returning 0 then would look like
    // the end of the body, so the loop goes on.
    if (got > 0 || p.is_done()) co_return got;
  }
}

// The first status wins: after WriteHeader(404), the 200 that Write asks for has no effect.
void Exchange::WriteHeader(int status) {
  if (!wrote_header_) {
    status_ = status;
    wrote_header_ = true;
  }
}

core::IoResult Exchange::Write(core::Bytes data) {
  if (upgraded_) return {0, Error("http: connection has been hijacked")};
  if (streaming_) return {0, Error("http: response is streaming")};
  WriteHeader(200);
  body_.append(reinterpret_cast<const char*>(data.data()), data.size());
  return {data.size(), {}};
}

asio::awaitable<Status> Exchange::Stream(std::shared_ptr<core::Output> out) {
  if (streaming_ || upgraded_) co_return Error("http: response already started");
  WriteHeader(200);
  streaming_ = true;
  // Leaves streaming_ set, which tells Answer to send the head alone.
  if (head_) co_return Status();
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status_),
                                         c_->parser->get().version()};
  for (const auto& [k, v] : header_.All()) res.insert(k, v);
  res.chunked(true);
  res.keep_alive(false);
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  c_->stream.expires_after(kWriteTimeout);
  if (auto [ec, n] = co_await bhttp::async_write_header(c_->stream, sr, kTuple); ec) {
    co_return Error("http: " + ec.message());
  }
  auto sig = std::make_shared<core::Signal>(c_->ex);
  std::weak_ptr<core::Signal> weak = sig;
  // The output may outlive this call and keep the callback; the weak pointer turns late
  // notifications into nothing.
  out->SetReady([weak] {
    if (auto s = weak.lock()) s->Notify();
  });
  // The first side to finish cancels the other. ClientGone returns only errors, so an ok status
  // means that the output was written to its end.
  auto r = co_await (WriteChunks(out, sig) || ClientGone());
  Status st = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
  // The closing chunk is sent only after a complete stream, so a client can tell a broken one by
  // its absence.
  if (st.ok()) {
    c_->stream.expires_after(kWriteTimeout);
    co_await asio::async_write(c_->stream, bhttp::make_chunk_last(), kTuple);
  }
  co_return st;
}

// Errors before upgraded_ is set leave an ordinary answer possible. After that the socket has left
// the connection's stream, and the session sends no answer even if the handshake fails.
asio::awaitable<Result<std::shared_ptr<core::WebSocket>>> Exchange::Upgrade() {
  if (streaming_ || upgraded_) co_return Error("http: response already started");
  if (!websocket::is_upgrade(c_->parser->get())) {
    co_return Error("websocket: not an upgrade request");
  }
  upgraded_ = true;
  c_->stream.expires_never();
  WsStream ws(c_->stream.release_socket());
  // The client may send its first frames right behind the request; the parser left them here.
  auto& early = ws.next_layer().buffer();
  early.commit(asio::buffer_copy(early.prepare(c_->buf.size()), c_->buf.data()));
  c_->buf.consume(c_->buf.size());
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(kWsMessageMax);  // a longer message is refused with 1009
  // One frame per message: a picture leaves as its header and shared payload in one
  // gather write, not as a run of small frames with a completion each.
  ws.auto_fragment(false);
  // Takes the request already parsed, since its head is no longer in the socket to be read again.
  auto [ec] = co_await ws.async_accept(c_->parser->get(), kTuple);
  if (ec) co_return Error("websocket: " + ec.message());
  auto conn = std::make_shared<WsConn>(std::move(ws));
  ws_ = conn;
  // After the upgrade a server stop reaches the socket through this callback. It holds the
  // WebSocket weakly, so the connection does not keep it alive.
  c_->close_ws = [weak = std::weak_ptr<WsConn>(conn)] {
    if (auto ws = weak.lock()) ws->CloseSocket();
  };
  asio::co_spawn(c_->ex, WsConn::WriteLoop(conn), LogException);
  co_return std::shared_ptr<core::WebSocket>(conn);
}

bool Exchange::closes() const {
  for (const auto& [name, value] : header_.All()) {
    if (!beast::iequals(name, "Connection")) continue;
    // The field may hold a list and may occur more than once: "keep-alive, Close" counts as a
    // close.
    for (auto token : bhttp::token_list(value)) {
      if (beast::iequals(token, "close")) return true;
    }
  }
  return false;
}

void Exchange::CloseWebSocket() {
  if (ws_) ws_->Close();
}

// Called by the session after the handler returns. It moves the buffered body out, so it can send
// an answer only once.
asio::awaitable<bool> Exchange::Answer(unsigned version, bool keep_alive) {
  c_->stream.expires_after(kWriteTimeout);
  if (streaming_) {
    // HEAD of a stream: what the stream would begin with, without a body.
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status_), version};
    // insert adds a field without replacing one of the same name, so repeated headers all go out.
    for (const auto& [k, v] : header_.All()) res.insert(k, v);
    res.chunked(true);
    res.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    auto [ec, n] = co_await bhttp::async_write_header(c_->stream, sr, kTuple);
    co_return !ec;
  }
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status_), version};
  for (const auto& [k, v] : header_.All()) res.insert(k, v);
  if (!body_.empty() && !header_.Has("Content-Type")) {
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  res.body() = std::move(body_);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  // Must follow prepare_payload: a HEAD answer to a 120-byte body still says Content-Length 120
  // but carries no bytes.
  if (head_) res.body().clear();
  auto [ec, n] = co_await bhttp::async_write(c_->stream, res, kTuple);
  co_return !ec;
}

asio::awaitable<Status> Exchange::WriteChunks(std::shared_ptr<core::Output> out,
                                              std::shared_ptr<core::Signal> sig) {
  std::vector<core::Chunk> chunks;
  for (;;) {
    chunks.clear();
    const bool open = out->Take(chunks);
    if (chunks.empty()) {
      // Ends only when the output is closed and nothing was taken, so chunks handed over together
      // with the close are still written.
      if (!open) co_return Status();
      co_await sig->Wait();
      continue;
    }
    for (const auto& c : chunks) {
      // In chunked coding a chunk of size zero marks the end of the body, so an empty one must not
      // be written.
      if (c.size() == 0) continue;
      // The limit is renewed for each chunk: a stream may last indefinitely, but a client that
      // stops reading ends it.
      c_->stream.expires_after(kWriteTimeout);
      auto [ec, n] = co_await asio::async_write(c_->stream, bhttp::make_chunk(Buffers(c)), kTuple);
      if (ec) co_return Error("http: " + ec.message(), ErrorKind::kClosed);
    }
  }
}

// The client is gone when its side of the connection ends. What it sends meanwhile (a
// pipelined request) goes into the connection's read buffer, for the next request.
asio::awaitable<Status> Exchange::ClientGone() {
  std::shared_ptr<Conn> c = c_;
  if (!c->gone) {
    const bool ended = co_await core::WatchPeerEnd(c->stream.socket(), c->buf);
    if (!ended) co_return Error("http: watch ended", ErrorKind::kClosed);
    // Tells the session to send no further answer and not to linger at the close.
    c->gone = true;
  }
  co_return Error("http: client gone", ErrorKind::kClosed);
}

// When ok comes back false, the path and query are empty and only the method, target, address and
// headers are filled.
core::Request MakeView(const Parser::value_type& req, const std::string& remote, bool& ok) {
  core::Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.remote_addr = remote;
  for (const auto& f : req) r.header.Add(std::string(f.name_string()), std::string(f.value()));
  // Accepts a path with an optional query, so "*" or a full URL fails. The result views r.target,
  // which must stay unchanged while it is used.
  auto u = boost::urls::parse_origin_form(r.target);
  ok = u.has_value();
  if (!ok) return r;
  r.path = u->path();
  r.raw_query = std::string(u->encoded_query());
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  // Keys and values are decoded, with "+" as a space, and repeats keep their order: "a=1&a=2&b"
  // gives a the values "1" and "2", and b one empty value.
  for (const auto& p : u->params(opts)) r.query[p.key].push_back(p.has_value ? p.value : "");
  return r;
}

}  // namespace vidaro::api
