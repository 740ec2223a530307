// The shared HTTP(S) client and its connections (NetStream over TCP or TLS).
//
// Threads: each connection lives on a strand of its own on one I/O context; its socket, buffer
// and body parser are touched on that strand only (ReadSome, WriteAll and the HTTP exchange run
// there through On and resume the caller on its own executor; Close posts there). The blocking
// forms (Read, Write, FetchBlocking) run the coroutine on the I/O pool and wait for it on the
// calling thread, which must not be an I/O thread (BlockOn: a dial's stop ends them). Locks:
// none; a body's read deadline is an atomic, as it may be set from any thread.

#include "relay/core/net.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <optional>
#include <vector>

#include "relay/core/any_stream.h"
#include "relay/core/awaitable.h"
#include "relay/core/blocking.h"
#include "relay/core/socket.h"

namespace vidaro::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;

namespace {

using TcpStream = beast::tcp_stream;
using Strand = asio::strand<asio::io_context::executor_type>;

// Opens HTTP exchanges and streams their answers. OpenHttp gives each call a fresh strand, on
// which a loop parses the address, dials, sends the request, reads the answer's head and follows
// redirects, each over a new connection. The result carries the stream and a body reader that
// share one connection and one buffer, since reading the head may already pull in bytes behind it.
// Fetch builds on this by collecting the body up to a limit and closing the connection.
constexpr size_t kHeaderLimit = 64 * 1024;  // status line and header block of an answer

// Sorts errors into the kinds callers tell apart: timeout, closed on this side, end of stream,
// anything else. A TLS peer that drops the connection without its closing message counts as a
// plain end of stream.
Error IoError(const std::string& what, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return TimeoutError(what);
  if (ec == asio::error::operation_aborted) return Error(what + ": use of closed connection", ErrorKind::kClosed);
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return Eof();
  return Error(what + ": " + ec.message());
}

// The result travels through an optional because co_spawn would otherwise need T to have a default
// constructor.
template <class T>
asio::awaitable<void> Store(asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

// Runs `op` on `strand` and resumes the caller on its own executor.
template <class T>
asio::awaitable<T> On(const asio::strand<asio::io_context::executor_type>& strand,
                      asio::awaitable<T> op) {
  std::optional<T> out;
  // The spawned coroutine writes into out by reference. That holds because this frame stays
  // suspended until it has finished; an exception from op is rethrown here, before out is read.
  co_await asio::co_spawn(strand, Store(std::move(op), out), asio::use_awaitable);
  co_return std::move(*out);
}

// One TCP or TLS connection. The address texts are filled in before the stream is handed out and
// not changed afterwards, which is why they can be read off the strand. The flags and the buffer
// may not.
class StreamImpl final : public NetStream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(Strand strand, AnyStream s) : strand_(std::move(strand)), s_(std::move(s)) {}

  asio::awaitable<Result<size_t>> ReadSome(MutableBytes dst,
                                           std::chrono::milliseconds timeout) override {
    // The shared pointer in the coroutine's frame keeps the stream alive until the read ends, even
    // if the caller's last reference goes. The memory behind dst stays the caller's duty.
    co_return co_await On(strand_, DoRead(shared_from_this(), dst, timeout));
  }
  asio::awaitable<Status> WriteAll(Bytes src, std::chrono::milliseconds timeout) override {
    co_return co_await On(strand_, DoWrite(shared_from_this(), src, timeout));
  }
  IoResult Read(MutableBytes dst) override {
    auto r = BlockOn(ReadSome(dst, BlockTimeout()));
    if (!r) return {0, r.error()};
    return {*r, {}};
  }
  IoResult Write(Bytes src) override {
    auto r = BlockOn(AsResult(WriteAll(src, BlockTimeout())));
    if (!r) return {0, r.error()};
    // A write either sends everything or fails, so success reports the full size. After a failure
    // the count is 0 although part of the data may have left.
    return {src.size(), {}};
  }
  Status Close() override {
    // Returns before the socket is closed; the work is queued on the strand and holds its own
    // reference to the stream.
    asio::post(strand_, [self = shared_from_this()] { self->CloseHere(); });
    return {};
  }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  bool Tls() const override { return s_.Tls(); }

  // On the strand only, from here on.
  TcpStream& Lowest() { return s_.Lowest(); }
  // Plain or TLS, the same stream type for the HTTP code.
  AnyStream& Stream() { return s_; }
  void CloseHere() {
    // Set before the socket goes down, so that operations ended by this close find the flag and
    // report a closed connection rather than an end of stream.
    closed_ = true;
    boost::system::error_code ignored;
    Lowest().socket().shutdown(Tcp::socket::shutdown_both, ignored);
    Lowest().close();
    // Wakes a writer waiting for its turn, which then sees closed_ and gives up.
    wake_.cancel();
  }
  // Taken while the socket is open, because a closed one can no longer name its endpoints. A
  // failed query leaves the text empty.
  void NoteAddresses() {
    boost::system::error_code ec;
    auto r = Lowest().socket().remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(r);
    auto l = Lowest().socket().local_endpoint(ec);
    if (!ec) local_ = FormatEndpoint(l);
  }
  // Holds bytes read past an answer's head, and the body parser's input.
  beast::flat_buffer buf_;
  const Strand& strand() const { return strand_; }

  // Waits until no other write is under way, then owns the write side.
  asio::awaitable<void> AcquireWrite() {
    while (writing_ && !closed_) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
    }
    // There is no suspension between the loop's last test and this line, so on the strand no other
    // writer can slip in. It is also set after a close, so the caller has to release it in that
    // case too.
    writing_ = true;
  }
  void ReleaseWrite() {
    writing_ = false;
    wake_.cancel();
  }

 private:
  // The deadline of each blocking Read and Write.
  static constexpr std::chrono::milliseconds BlockTimeout() { return std::chrono::seconds(30); }

  static asio::awaitable<Result<bool>> AsResult(asio::awaitable<Status> op) {
    auto st = co_await std::move(op);
    if (!st.ok()) co_return st.error();
    co_return true;
  }

  static asio::awaitable<Result<size_t>> DoRead(std::shared_ptr<StreamImpl> self, MutableBytes dst,
                                                std::chrono::milliseconds timeout) {
    if (dst.empty()) co_return size_t{0};
    // Bytes left behind the answer's head come first, before the closed check and the socket, to
    // keep the stream in order. With 10 bytes held and room for 4, this call returns 4 and leaves
    // 6.
    if (self->buf_.size() > 0) {
      size_t n = asio::buffer_copy(asio::buffer(dst.data(), dst.size()), self->buf_.data());
      self->buf_.consume(n);
      co_return n;
    }
    if (self->closed_) co_return Error("read: use of closed connection", ErrorKind::kClosed);
    self->Lowest().expires_after(timeout);
    auto [ec, n] =
        co_await self->Stream().async_read_some(asio::buffer(dst.data(), dst.size()), kTuple);
    // Bytes win over an error that came with them, so received data isn't dropped.
    if (n > 0) co_return n;
    // Tested before IoError, because the shutdown in CloseHere can surface as an end of file,
    // which IoError would report as the peer's normal end.
    if (ec && self->closed_) co_return Error("read: use of closed connection", ErrorKind::kClosed);
    if (ec) co_return IoError("read " + self->remote_, ec);
    co_return Eof();
  }

  static asio::awaitable<Status> DoWrite(std::shared_ptr<StreamImpl> self, Bytes src,
                                         std::chrono::milliseconds timeout) {
    // async_write may take several partial writes, and a second one started in between would mix
    // its bytes into this message.
    co_await self->AcquireWrite();
    // The stream may have been closed during the wait for the write side. The flag is already
    // taken, so it is released before leaving.
    if (self->closed_) {
      self->ReleaseWrite();
      co_return Error("write: use of closed connection", ErrorKind::kClosed);
    }
    self->Lowest().expires_after(timeout);
    auto [ec, n] =
        co_await asio::async_write(self->Stream(), asio::buffer(src.data(), src.size()), kTuple);
    self->ReleaseWrite();
    if (ec) co_return IoError("write " + self->remote_, ec);
    co_return Status{};
  }

  Strand strand_;
  AnyStream s_;
  bool closed_ = false;
  bool writing_ = false;
  // Serves as a signal, not a clock: waits on it end by cancellation. It is built from strand_, so
  // it must stay declared after it.
  asio::steady_timer wake_{strand_};
  std::string remote_, local_;
};

// Runs on the stream's strand (the caller's coroutine was spawned there).
asio::awaitable<Result<std::shared_ptr<StreamImpl>>> DialOnStrand(
    std::string host, std::string port, std::chrono::milliseconds timeout, bool tls,
    bool verify) {
  auto ex = co_await asio::this_coro::executor;
  // Recovers the concrete strand from the type-erased executor; null means that the coroutine was
  // spawned on something else. The pointer refers into ex, which has to stay in scope.
  const Strand* strand = ex.target<Strand>();
  if (!strand) co_return Error("net: dial off its strand");
  // Connecting and the TLS handshake share one timeout: if 3 of 10 seconds go to the connection,
  // the handshake gets the remaining 7.
  const auto start = std::chrono::steady_clock::now();
  auto sock = co_await DialTcp(host, port, timeout);
  if (!sock) co_return sock.error();
  AnyStream stream{TcpStream(std::move(*sock))};
  if (!tls) {
    auto s = std::make_shared<StreamImpl>(*strand, std::move(stream));
    s->NoteAddresses();
    co_return s;
  }
  const std::string what = "tls " + HostPort(host, port);
  if (auto st = stream.StartTls(host, verify); !st.ok()) co_return Error::Wrap(what, st.error());
  stream.Lowest().expires_after(
      timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start));
  if (auto [ec] = co_await stream.async_tls_handshake(kTuple); ec) co_return IoError(what, ec);
  auto s = std::make_shared<StreamImpl>(*strand, std::move(stream));
  s->NoteAddresses();
  co_return s;
}

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// Hands out an answer's body piece by piece, straight into the caller's memory. It holds the
// stream, so the connection outlives a caller that keeps only the body, and closing the body
// closes the connection.
class BodyImpl final : public HttpBody {
 public:
  BodyImpl(std::shared_ptr<StreamImpl> s, std::unique_ptr<Parser> p,
           std::chrono::milliseconds read_timeout)
      : s_(std::move(s)), p_(std::move(p)), read_timeout_ms_(read_timeout.count()) {}

  asio::awaitable<Result<size_t>> ReadSome(MutableBytes dst) override {
    // The timeout is read when the call begins, so a new value applies from the next read on.
    co_return co_await On(s_->strand(), DoRead(s_, p_.get(), dst, ReadTimeout()));
  }
  IoResult Read(MutableBytes dst) override {
    auto r = BlockOn(ReadSome(dst));
    if (!r) return {0, r.error()};
    // ReadSome marks the end with 0, while the blocking form reports Eof. An empty dst also yields
    // 0 and must not be taken for the end.
    if (*r == 0 && !dst.empty()) return {0, Eof()};
    return {*r, {}};
  }
  void SetReadTimeout(std::chrono::milliseconds t) override { read_timeout_ms_ = t.count(); }
  Status Close() override { return s_->Close(); }

 private:
  std::chrono::milliseconds ReadTimeout() const {
    return std::chrono::milliseconds(read_timeout_ms_);
  }

  // The parser (none after a 101) belongs to the strand; the body object outlives the read (the caller awaits it).
  static asio::awaitable<Result<size_t>> DoRead(std::shared_ptr<StreamImpl> s, Parser* p,
                                                MutableBytes dst,
                                                std::chrono::milliseconds timeout) {
    if (dst.empty() || !p) co_return size_t{0};
    for (;;) {
      // Checked before touching the socket: on a connection the server keeps open, a read after
      // the last body byte would wait until the deadline.
      if (p->is_done()) co_return size_t{0};
      auto& body = p->get().body();
      body.data = dst.data();
      body.size = dst.size();
      s->Lowest().expires_after(timeout);
      auto [ec, n] = co_await bhttp::async_read_some(s->Stream(), s->buf_, *p, kTuple);
      // The parser lowers body.size by what it stored: from 100 down to 60 means 40 bytes. The
      // count n isn't used, as it also covers framing such as chunk headers.
      const size_t got = dst.size() - body.size;
      // Leaves no pointer to the caller's memory in the parser, which lives on between reads.
      body.data = nullptr;
      // Says only that dst is full, which is the normal outcome of a large body read in pieces.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (got > 0) co_return got;
      if (ec == bhttp::error::end_of_stream && p->is_done()) co_return size_t{0};
      // The connection ended before the body was complete. That is an error, not a 0, so a cut
      // body can't pass for a whole one.
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
        co_return Error("http: unexpected EOF in the body");
      }
      if (ec) co_return IoError("http: read body", ec);
    }
  }

  std::shared_ptr<StreamImpl> s_;
  std::unique_ptr<Parser> p_;
  std::atomic<int64_t> read_timeout_ms_;
};

struct Target {
  std::string scheme, host, port, host_header, target;
};

// Splits an address into what dialling needs and what the request states. A path "/a" with the
// query "b=1" gives the target "/a?b=1", an empty path becomes "/", and a missing port becomes 443
// or 80 by scheme. A fragment is not carried over.
Result<Target> ParseTarget(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return Error("http: invalid address");
  Target t;
  t.scheme = std::string(url->scheme());
  if (t.scheme != "http" && t.scheme != "https") {
    return Error("http: unsupported scheme: " + t.scheme);
  }
  t.host = std::string(url->host_address());
  if (t.host.empty()) return Error("http: no host in the address");
  t.port = url->has_port() ? std::string(url->port()) : (t.scheme == "https" ? "443" : "80");
  t.target = std::string(url->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (url->has_query()) t.target += "?" + std::string(url->encoded_query());
  // Keeps the host and port as the address writes them, so a port filled in by default doesn't
  // appear in the Host field.
  t.host_header = std::string(url->encoded_host_and_port());
  return t;
}

// Where a redirect leads: the Location resolved against the address that answered.
Result<std::string> Resolve(const std::string& base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return Error("http: invalid redirect location: " + std::string(location));
  boost::urls::url out;
  // Handles relative locations as well: "c" against the path "/a/b" leads to "/a/c".
  if (auto r = boost::urls::resolve(*b, *ref, out); !r) {
    return Error("http: invalid redirect location: " + std::string(location));
  }
  out.remove_fragment();
  return std::string(out.buffer());
}

// Other 3xx answers, such as 304, go back to the caller as they are.
bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request and the answer's head, on a new connection; runs on that connection's strand.
asio::awaitable<Result<HttpOpened>> ExchangeOnce(const HttpCall& call, const Target& t) {
  auto s = co_await DialOnStrand(t.host, t.port, call.timeout, t.scheme == "https",
                                 call.verify_tls);
  if (!s) co_return s.error();
  auto& st = **s;
  const std::string what = "http " + HostPort(t.host, t.port);

  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(call.method), t.target, 11);
  // Methods the library has no constant for are sent under their own name.
  if (req.method() == bhttp::verb::unknown) req.method_string(call.method);
  req.set(bhttp::field::host, t.host_header);
  for (const auto& [k, v] : call.header.All()) {
    // set replaces the Host derived from the address, so the request carries just one, while
    // insert keeps repeated fields of other names.
    if (beast::iequals(k, "Host")) {
      req.set(bhttp::field::host, v);
    } else {
      req.insert(k, v);
    }
  }
  req.body() = call.body;
  // Has to follow the body, since it derives the Content-Length from it.
  req.prepare_payload();
  // The deadline is set anew for sending and again for the head, so dialling, sending and waiting
  // for the answer each get the full timeout.
  st.Lowest().expires_after(call.timeout);
  if (auto [ec, n] = co_await bhttp::async_write(st.Stream(), req, kTuple); ec) {
    co_return IoError(what + ": write", ec);
  }
  auto parser = std::make_unique<Parser>();
  parser->header_limit(kHeaderLimit);
  parser->body_limit(boost::none);  // bodies stream; their readers bound what they keep
  // An answer to HEAD may state a length but brings no body; without this the parser would wait
  // for one.
  if (req.method() == bhttp::verb::head) parser->skip(true);
  st.Lowest().expires_after(call.timeout);
  if (auto [ec, n] = co_await bhttp::async_read_header(st.Stream(), st.buf_, *parser, kTuple);
      ec) {
    if (ec == bhttp::error::header_limit) co_return Error(what + ": answer header too large");
    if (ec == bhttp::error::end_of_stream) co_return Error(what + ": connection closed before an answer");
    co_return IoError(what + ": read", ec);
  }
  HttpOpened out;
  const auto& head = parser->get();
  out.status = head.result_int();
  out.reason = std::string(head.reason());
  // Add keeps fields that occur several times, such as Set-Cookie, in their order.
  for (const auto& f : head) out.header.Add(std::string(f.name_string()), std::string(f.value()));
  // Frees the message that head refers to, so everything taken from head must be copied before
  // this line. Later bytes are then read through conn, beginning with those in its buffer.
  if (out.status == 101) parser.reset();  // what follows the head belongs to the new protocol
  std::shared_ptr<StreamImpl> conn = std::move(*s);
  out.conn = conn;
  out.body = std::make_shared<BodyImpl>(conn, std::move(parser), call.read_timeout);
  co_return out;
}

// Follows redirects until a final answer or an error. The call is its own copy, as each hop may
// rewrite the method, body, fields and address, and those changes stay in force for later hops.
asio::awaitable<Result<HttpOpened>> OpenOnStrand(HttpCall call) {
  for (int redirects = 0;; redirects++) {
    auto t = ParseTarget(call.url);
    if (!t) co_return t.error();
    auto out = co_await ExchangeOnce(call, *t);
    if (!out) co_return out;
    out->url = call.url;
    const std::string location = out->header.Get("Location");
    // A redirect status without a Location leads nowhere and is returned like a final answer.
    if (!IsRedirect(out->status) || location.empty()) co_return out;
    (void)out->conn->Close();
    // With max_redirects 3, three redirects are followed and a fourth gives the error. With 0, the
    // first one does.
    if (redirects >= call.max_redirects) {
      co_return Error("http: stopped after " + std::to_string(call.max_redirects) + " redirects");
    }
    auto next = Resolve(call.url, location);
    if (!next) co_return next.error();
    auto nt = ParseTarget(*next);
    if (!nt) co_return nt.error();
    // A POST answered 301, 302 or 303 goes on as a GET without its body, as browsers do.
    if (out->status == 303 || ((out->status == 301 || out->status == 302) && call.method == "POST")) {
      // HEAD stays HEAD, so a redirect doesn't start bringing a body. Answers 307 and 308 skip
      // this block and repeat the method and body unchanged.
      if (call.method != "HEAD") call.method = "GET";
      call.body.clear();
      // These fields describe the body that was just dropped.
      call.header.Del("Content-Type");
      call.header.Del("Content-Length");
    }
    // Credentials and an unchecked certificate were given for the first host only.
    if (nt->host != t->host || nt->port != t->port || nt->scheme != t->scheme) {
      call.header.Del("Authorization");
      call.header.Del("Cookie");
      call.verify_tls = true;
    }
    call.url = std::move(*next);
  }
}

}  // namespace

asio::awaitable<Result<HttpOpened>> OpenHttp(HttpCall call) {
  // A new strand for each call lets separate exchanges run in parallel, while one call's redirects
  // share a strand.
  co_return co_await On(asio::make_strand(IoContext()), OpenOnStrand(std::move(call)));
}

asio::awaitable<Result<std::string>> HttpBody::ReadAll(size_t limit) {
  std::string out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await ReadSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    // Tested before appending, so out never grows past the limit. With a limit of 100 and 90 bytes
    // held, 10 more pass and 11 fail.
    if (out.size() + *n > limit) co_return Error("http: body larger than " + std::to_string(limit) + " bytes");
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

asio::awaitable<Result<HttpAnswer>> Fetch(HttpCall call) {
  // Read out first, because call is moved into OpenHttp below.
  const size_t limit = call.body_limit;
  // Replaces any read timeout the caller set. It bounds each body read, not the body as a whole.
  call.read_timeout = call.timeout;
  auto o = co_await OpenHttp(std::move(call));
  if (!o) co_return o.error();
  auto body = co_await o->body->ReadAll(limit);
  (void)o->conn->Close();
  // Looked at only after the close, so a failed or oversized body doesn't leave the connection
  // open.
  if (!body) co_return body.error();
  HttpAnswer out;
  out.status = o->status;
  out.reason = std::move(o->reason);
  out.header = std::move(o->header);
  out.body = std::move(*body);
  co_return out;
}

Result<HttpAnswer> FetchBlocking(HttpCall call) { return BlockOn(Fetch(std::move(call))); }

}  // namespace vidaro::core
