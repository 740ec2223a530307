// The RTSP client: dial, options, describe, setup and play, back channel and the source's options.
#include "relay/pkg/rtsp/client.h"

#include "relay/core/cancel.h"
#include "relay/core/helpers.h"
#include "relay/core/net.h"
#include "relay/pkg/rtsp/conn_impl.h"
#include "relay/pkg/rtsp/rules.h"
#include "relay/pkg/rtsp/sdp.h"
#include "relay/pkg/tcp/stream_asio.h"
#include "relay/pkg/tcp/websocket/client.h"

namespace vidaro::rtsp {

namespace asio = boost::asio;

namespace {

// Stands in whenever the timeout option is not above zero: Timeout 0 gives 3 seconds, Timeout 10
// gives 10 seconds.
constexpr auto kDefaultDialTimeout = std::chrono::seconds(3);

// Sets only the method and address. WriteRequest has CompleteRequest finish its own copy from the
// session and credentials just before sending.
tcp::Request NewRequest(std::string method, const tcp::Url& url) {
  tcp::Request req;
  req.Method = std::move(method);
  req.URL = url;
  return req;
}

// A non-empty "Content-Base" becomes the request address.
Status UseContentBase(Conn& c, const tcp::Response& res) {
  std::string base = res.header.Get("Content-Base");
  // Without the header the current address stays. A header that does not parse returns its error
  // before c.URL is touched.
  if (base.empty()) return {};
  auto url = UrlParse(base);
  if (!url) return url.error();
  c.URL = std::move(*url);
  return {};
}

}  // namespace

asio::awaitable<Status> Conn::Dial() {
  auto self = shared_from_this();
  // The lambda captures nothing and takes the connection as a parameter, because parameters live
  // in the coroutine frame while captures would live in the temporary closure. The same form
  // recurs below.
  co_return co_await impl_->OnStrand([](ConnPtr c) -> asio::awaitable<Status> {
    // Starts from uri_ rather than URL, so a redial gets back the credentials cleared below and
    // drops any Content-Base taken from the previous session.
    auto url = UrlParse(c->uri_);
    if (!url) co_return url.error();
    c->URL = std::move(*url);
    tcp::StreamPtr stream;
    std::string protocol;
    if (!c->Transport.empty()) {
      auto ws = co_await tcp::websocket::Dial(c->Transport);
      if (!ws) co_return ws.error();
      stream = std::move(*ws);
      protocol = "ws";
    } else {
      auto timeout = c->Timeout > 0 ? std::chrono::seconds(c->Timeout) : kDefaultDialTimeout;
      auto d = co_await tcp::Dial(c->URL, timeout);
      if (!d) co_return d.error();
      stream = std::move(d->stream);
      // The dialler hands back an address as well. It has to replace URL before the credentials
      // are read from it and cleared.
      c->URL = std::move(d->url);
      protocol = "rtsp+tcp";
    }
    {
      // Must come before ClearUser, which removes what FromUrl reads. A fresh Auth for each dial
      // also drops what an earlier challenge left behind.
      std::lock_guard lock(c->auth_mu_);
      c->auth_ = std::make_unique<tcp::Auth>(tcp::Auth::FromUrl(c->URL));
    }
    c->URL.ClearUser();  // no request line carries the credentials
    // Stop sets this flag first, but during the dial it finds no link to close, so the new stream
    // has to be checked here before it is attached.
    if (c->stopped_) {
      // Stopped while dialling: the connection stays closed.
      stream->Close();
      co_return Error("rtsp: not connected", ErrorKind::kClosed);
    }
    // Read now, because the stream is moved away on the next line.
    const std::string remote = stream->RemoteAddr();
    c->impl_->Attach(c, std::move(stream));
    c->SetState(State::kConn);
    std::lock_guard lock(c->conn_mu_);
    c->Protocol = protocol;
    c->RemoteAddr = remote;
    // The base class has a URL of its own, which holds the source text as given; c->URL is the
    // parsed address used for requests.
    c->core::Connection::URL = c->uri_;
    co_return Status();
  }(self));
}

asio::awaitable<Result<tcp::Response>> Conn::Do(tcp::Request req) {
  auto self = shared_from_this();
  co_return co_await impl_->OnStrand(
      [](ConnPtr c, tcp::Request r) -> asio::awaitable<Result<tcp::Response>> {
        // At most two sends. A first 401 that ReadNone or Read accepts leads to one retry; on
        // attempt 1 neither is consulted, so a second 401 always ends in an error.
        for (int attempt = 0;; attempt++) {
          // r is passed as a copy, so the retry is completed afresh with the updated auth state
          // and carries nothing over from the first send.
          if (Status s = co_await c->WriteRequest(r); !s.ok()) co_return s.error();
          auto res = co_await c->ReadResponse();
          if (!res) co_return res.error();
          c->Fire(*res);
          if (res->StatusCode == 401) {
            tcp::Auth::Method method;
            bool again = false;
            {
              // The block ends before the retry, since WriteRequest locks auth_mu_ itself and no
              // lock may be held across a co_await.
              std::lock_guard lock(c->auth_mu_);
              if (!c->auth_) c->auth_ = std::make_unique<tcp::Auth>();
              // Taken before the challenge is read, so the checks below judge the state this
              // request was sent with. If Read turns kUnknown into another method and the retry
              // still gets 401, the error is "wrong user/pass".
              method = c->auth_->method();
              if (attempt == 0 && method == tcp::Auth::kNone) again = c->auth_->ReadNone(*res);
              if (attempt == 0 && method == tcp::Auth::kUnknown) again = c->auth_->Read(*res);
            }
            if (again) continue;
            if (method == tcp::Auth::kNone) co_return Error("user/pass not provided");
            if (method != tcp::Auth::kUnknown) co_return Error("wrong user/pass");
          }
          if (res->StatusCode == 200) co_return std::move(*res);
          co_return Error("wrong response on " + r.Method);
        }
      }(self, std::move(req)));
}

asio::awaitable<Status> Conn::Describe() {
  auto self = shared_from_this();
  co_return co_await impl_->OnStrand([](ConnPtr c) -> asio::awaitable<Status> {
    tcp::Request req = NewRequest("DESCRIBE", c->URL);
    req.header.SetVerbatim("Accept", "application/sdp");
    // A camera that refuses this fails the DESCRIBE, which OpenSource answers by trying again with
    // Backchannel off.
    if (c->Backchannel) req.header.Set("Require", kBackchannelRequire);
    if (!c->UserAgent.empty()) req.header.Set("User-Agent", c->UserAgent);
    auto res = co_await c->Do(std::move(req));
    if (!res) co_return res.error();
    // Has to happen before any SETUP, because SetupMedia derives the track addresses from URL.
    if (Status s = UseContentBase(*c, *res); !s.ok()) co_return s;
    const std::string body = res->Body.value_or("");
    Result<core::Medias> medias = core::Medias();
    // Parsing a long body on the strand would hold up its other work. Capturing by reference works
    // because this coroutine stays suspended, with its frame alive, until the parse is done.
    if (body.size() > kSdpReadOffIo) {
      co_await core::OffIo([&] { medias = UnmarshalSDP(body); });
    } else {
      medias = UnmarshalSDP(body);
    }
    if (!medias) co_return medias.error();
    core::Medias kept = FilterMedias(*medias, c->Media);
    {
      std::lock_guard lock(c->conn_mu_);
      c->SDP = body;
      // Only the first DESCRIBE fills the list. Later ones can shorten it but not replace entries:
      // with 3 records and 2 medias now kept, the third is dropped; with 3 or more the list is
      // unchanged.
      if (c->medias.empty()) {
        c->medias = std::move(kept);
      } else if (kept.size() < c->medias.size()) {
        c->medias.resize(kept.size());  // after a reconnect the records stay
      }
    }
    // This mode is what makes StartLoop send PLAY, Handle send keep-alives and Close send
    // TEARDOWN.
    c->SetMode(core::Mode::kActiveProducer);
    co_return Status();
  }(self));
}

asio::awaitable<Result<uint8_t>> Conn::SetupMedia(core::MediaPtr media) {
  auto self = shared_from_this();
  co_return co_await impl_->OnStrand(
      [](ConnPtr c, core::MediaPtr m) -> asio::awaitable<Result<uint8_t>> {
        // The position in medias, which SetupTransport turns into the Transport header. A media
        // that is not in the list is refused before anything is sent.
        int index = -1;
        {
          std::lock_guard lock(c->conn_mu_);
          for (size_t i = 0; i < c->medias.size(); i++) {
            if (c->medias[i]->Equal(*m)) {
              index = static_cast<int>(i);
              break;
            }
          }
        }
        if (index < 0) co_return Error("wrong media: " + m->String());
        auto address = TrackAddress(c->URL, m->ID);
        if (!address) co_return address.error();
        tcp::Request req = NewRequest("SETUP", *address);
        req.header.SetVerbatim("Transport", SetupTransport(static_cast<size_t>(index)));
        auto res = co_await c->Do(std::move(req));
        if (!res) {
          if (!c->Backchannel) co_return res.error();
          // Cameras that refuse the back channel get the session again without it.
          c->Backchannel = false;
          // With Backchannel already false, the SETUPs repeated by Reconnect and the call after it
          // return their errors instead of coming back here, so the recursion ends.
          if (Status s = co_await c->Reconnect(); !s.ok()) co_return s.error();
          co_return co_await c->SetupMedia(m);
        }
        // The first answer that names a session sets it, and later SETUPs leave it alone. The
        // keep-alive value goes to TimeoutsFor when the read loop starts.
        if (c->session().empty()) {
          if (std::string h = res->header.Get("Session"); !h.empty()) {
            SessionInfo info = ParseSession(h);
            c->SetSession(info.session);
            c->keepalive_ = info.keepalive;
          }
        }
        // Read from the answer, since the server decides the interleaved channel and may not grant
        // the one asked for.
        co_return ParseTransportChannel(res->header.Get("Transport"));
      }(self, std::move(media)));
}

namespace {

// Returns once the request is written. The answer to PLAY is picked up by the read loop in Handle,
// which then calls SetPlayOK; frames may arrive around it.
asio::awaitable<Status> WriteOnly(ConnPtr c, std::string method) {
  co_return co_await c->WriteRequest(NewRequest(std::move(method), c->URL));
}

}  // namespace

asio::awaitable<Status> Conn::Play() {
  co_return co_await impl_->OnStrand(WriteOnly(shared_from_this(), "PLAY"));
}

asio::awaitable<Status> Conn::Teardown() {
  co_return co_await impl_->OnStrand(WriteOnly(shared_from_this(), "TEARDOWN"));
}

asio::awaitable<Status> Conn::Reconnect() {
  auto self = shared_from_this();
  co_return co_await impl_->OnStrand([](ConnPtr c) -> asio::awaitable<Status> {
    // The Close that follows runs its TEARDOWN step at once, being on the strand already, so it
    // still uses the old URL and credentials before Dial replaces them.
    c->Fire(std::string(kEventReconnect));
    (void)c->Close();
    if (Status s = co_await c->Dial(); !s.ok()) co_return s;
    if (Status s = co_await c->Describe(); !s.ok()) co_return s;
    // Repeats the SETUP of each track in use. Describe keeps the surviving records in place, so a
    // media asks with the same index as before; one that was dropped ends the reconnect with
    // "wrong media".
    for (const auto& r : c->GetReceivers()) {
      if (auto ch = co_await c->SetupMedia(r->media); !ch) co_return ch.error();
    }
    for (const auto& s : c->GetSenders()) {
      if (auto ch = co_await c->SetupMedia(s->media); !ch) co_return ch.error();
    }
    co_return Status();
  }(self));
}

namespace {

// A request whose answer only has to be 200.
asio::awaitable<Status> Ask(ConnPtr c, tcp::Request req) {
  auto res = co_await c->Do(std::move(req));
  co_return res ? Status() : Status(res.error());
}

}  // namespace

asio::awaitable<Status> Conn::Options() {
  auto self = shared_from_this();
  co_return co_await impl_->OnStrand([](ConnPtr c) -> asio::awaitable<Status> {
    auto res = co_await c->Do(NewRequest("OPTIONS", c->URL));
    if (!res) co_return res.error();
    co_return UseContentBase(*c, *res);
  }(self));
}

asio::awaitable<Status> Conn::Announce() {
  tcp::Request req = NewRequest("ANNOUNCE", URL);
  req.header.SetVerbatim("Content-Type", "application/sdp");
  req.Body = core::MarshalSDP(SessionName, GetMedias());
  co_return co_await impl_->OnStrand(Ask(shared_from_this(), std::move(req)));
}

asio::awaitable<Status> Conn::Record() {
  tcp::Request req = NewRequest("RECORD", URL);
  req.header.SetVerbatim("Range", "npt=0.000-");
  co_return co_await impl_->OnStrand(Ask(shared_from_this(), std::move(req)));
}

// ---- The source of the "rtsp", "rtsps" and "rtspx" schemes.

namespace {

struct SourceText {
  std::string address;
  bool has_options = false;
  std::vector<std::pair<std::string, std::string>> options;
  // The first match wins, and a missing key looks the same as an empty value:
  // "#media=video#media=audio" gives "video".
  std::string Get(std::string_view key) const {
    for (const auto& [k, v] : options) {
      if (k == key) return v;
    }
    return "";
  }
};

SourceText SplitSource(const std::string& source) {
  SourceText out;
  size_t hash = source.find('#');
  out.address = source.substr(0, hash);
  if (hash == std::string::npos) return out;
  // Set even for a bare trailing "#", which is enough to switch off the default back channel in
  // OpenSource.
  out.has_options = true;
  std::string_view rest = std::string_view(source).substr(hash + 1);
  while (!rest.empty()) {
    size_t next = rest.find('#');
    std::string_view piece = rest.substr(0, next);
    // Only the first "=" splits, so "a=b=c" gives the value "b=c". A piece without one becomes a
    // key with an empty value.
    size_t eq = piece.find('=');
    out.options.emplace_back(std::string(piece.substr(0, eq)),
                             eq == std::string_view::npos ? "" : std::string(piece.substr(eq + 1)));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<core::Producer>> OpenSource(const std::string& source,
                                                   const SourceOptions& options) {
  auto log = [&](const std::string& line) {
    if (options.log) options.log(tcp::MaskCredentials(line));
  };
  log("[RTSP] 开始处理RTSP连接，URL: " + source);
  SourceText text = SplitSource(source);
  ConnPtr c = NewClient(text.address);
  c->Backchannel = true;
  c->UserAgent = options.user_agent;
  if (text.has_options) {
    // Without a "#" the back channel is tried by default; once there is one, it needs an explicit
    // "backchannel=1".
    c->Backchannel = text.Get("backchannel") == "1";
    c->Media = text.Get("media");
    c->Timeout = core::Atoi(text.Get("timeout"));
    c->Transport = text.Get("transport");
    log(std::string("[RTSP] 解析查询参数 - 反向通道: ") + (c->Backchannel ? "true" : "false") +
        " 媒体: " + c->Media + " 超时: " + std::to_string(c->Timeout) + " 传输协议: " +
        c->Transport);
  }
  if (options.listener) c->Listen(options.listener);
  // A stop of the stream while this runs ends the exchange with a camera that does not answer:
  // the connection closes, so its wait for an answer ends, and no dial follows.
  core::OnCancel stopped([c] { (void)c->Stop(); });
  log("[RTSP] 尝试建立连接(Dial)");
  if (Status s = RunBlocking(c->impl_->strand, c->Dial()); !s.ok()) {
    log("[RTSP] 连接建立失败: " + s.error().text());
    return s.error();
  }
  log("[RTSP] 连接建立成功");
  log("[RTSP] 发送DESCRIBE请求");
  if (Status s = RunBlocking(c->impl_->strand, c->Describe()); !s.ok()) {
    // Checked before the fallback, so that a deliberate stop is not taken for a camera refusing
    // the back channel.
    if (c->stopped_) return s.error();  // the stream stopped it: nothing dials again
    // The fallback follows any DESCRIBE error while the back channel was on, not just a refusal of
    // it. With it off, a second try would send the same request.
    if (!c->Backchannel) {
      log("[RTSP] DESCRIBE请求失败(未启用反向通道): " + s.error().text());
      (void)c->Stop();
      return s.error();
    }
    log("[RTSP] DESCRIBE请求失败(反向通道= true ), 错误: " + s.error().text() +
        " ，尝试不使用反向通道重新连接");
    c->Backchannel = false;
    log("[RTSP] 重新尝试连接(不使用反向通道)");
    if (Status d = RunBlocking(c->impl_->strand, c->Dial()); !d.ok()) {
      log("[RTSP] 重新连接失败: " + d.error().text());
      (void)c->Stop();
      return d.error();
    }
    log("[RTSP] 重新发送DESCRIBE请求(不使用反向通道)");
    if (Status d = RunBlocking(c->impl_->strand, c->Describe()); !d.ok()) {
      log("[RTSP] DESCRIBE请求再次失败: " + d.error().text());
      (void)c->Stop();
      return d.error();
    }
  }
  // The producer is only described at this point; SETUP follows per track, and PLAY is sent by
  // Start.
  log("[RTSP] RTSP处理程序完成，返回Producer");
  return std::shared_ptr<core::Producer>(c);
}

}  // namespace vidaro::rtsp
