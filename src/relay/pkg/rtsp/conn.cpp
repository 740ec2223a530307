// The RTSP connection's protocol side: messages completed and read, the read loop with its
// interleaved frames, resynchronisation and keep-alive, the client's turns and its PLAY, Start,
// Stop and Close. The tracks and their SETUP are in conn_tracks.cpp, the writer in
// conn_writer.cpp.
//
// Threads. Every network wait is a coroutine on the connection's strand: the read loop, the
// message reads and the turns, which queue on the strand without blocking it. Start blocks its
// caller (never an I/O thread) until the strand has done its part. The read loop offers
// received packets to the receivers on the strand; Stop and Close may come from any thread.
//
// Lock order: Conn::Impl::msg_mu with Conn::auth_mu_ (taken together); the record's conn_mu_
// and Conn::Impl::mu are each taken alone. No lock is held across a co_await.
#include "relay/pkg/rtsp/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

#include "app/log.h"
#include "relay/core/awaitable.h"
#include "relay/core/net.h"
#include "relay/core/node.h"
#include "relay/pkg/rtsp/conn_impl.h"
#include "relay/pkg/rtsp/socket_stream.h"

namespace vidaro::rtsp {

namespace asio = boost::asio;

namespace {

using core::kTuple;
constexpr size_t kMaxReadBuffer = 65536;

using LinkPtr = std::shared_ptr<Link>;

}  // namespace

asio::awaitable<Result<Item>> Conn::Impl::NextItem(std::shared_ptr<Link> link,
                                                   tcp::Clock::time_point deadline) {
  if (!link) co_return NotConnected();
  for (;;) {
    auto r = link->reader.Next();
    if (!r) co_return r.error();
    if (*r) co_return std::move(**r);
    core::NoteSuspend("an RTSP read");
    auto n = co_await link->stream->ReadSome(link->rbuf, deadline);
    if (!n) co_return n.error();
    link->reader.Push(core::Bytes(link->rbuf.data(), *n));
  }
}

// ---- Conn

Conn::Conn() = default;

Conn::~Conn() {
  if (impl_) {
    if (auto link = impl_->CurrentLink()) link->Abort();
  }
}

ConnPtr NewServer(tcp::StreamPtr stream) {
  ConnPtr c(new Conn());
  // On the socket's own context: its reads resume the read loop without a thread hop.
  auto* socket = dynamic_cast<SocketStream*>(stream.get());
  c->impl_ = std::make_shared<Conn::Impl>(Conn::kServerReadBuffer,
                                          socket != nullptr ? socket->context() : nullptr);
  c->FormatName = "rtsp";
  c->Protocol = "rtsp+tcp";
  c->RemoteAddr = stream->RemoteAddr();
  c->impl_->Attach(c, std::move(stream));
  return c;
}

ConnPtr NewClient(std::string address) {
  ConnPtr c(new Conn());
  c->impl_ = std::make_shared<Conn::Impl>(Conn::kClientReadBuffer);
  c->FormatName = "rtsp";
  c->uri_ = std::move(address);
  return c;
}

void Conn::SetPlayOK() {
  if (play_ok_.exchange(true)) return;
  impl_->release_held = true;
  if (auto link = impl_->CurrentLink()) link->Notify();
}

std::string Conn::session() const {
  std::lock_guard lock(impl_->msg_mu);
  return impl_->msg.session;
}

void Conn::SetSession(std::string s) {
  std::lock_guard lock(impl_->msg_mu);
  impl_->msg.session = std::move(s);
}

void Conn::SetAuth(std::string user, std::string pass) {
  std::lock_guard lock(auth_mu_);
  auth_ = std::make_unique<tcp::Auth>(tcp::Auth::New(std::move(user), std::move(pass)));
}

tcp::Auth::Validation Conn::Validate(const tcp::Request& req) {
  std::lock_guard lock(auth_mu_);
  return tcp::Validate(auth_.get(), req);
}

asio::awaitable<Status> Conn::WriteRequest(tcp::Request req) {
  auto self = shared_from_this();
  co_return co_await impl_->OnStrand([](ConnPtr c, tcp::Request r) -> asio::awaitable<Status> {
    {
      std::scoped_lock lock(c->impl_->msg_mu, c->auth_mu_);
      CompleteRequest(r, c->impl_->msg, c->auth_.get(), &c->URL);
    }
    c->Fire(r);
    co_return co_await Impl::WriteBytes(c->impl_->CurrentLink(), r.String());
  }(self, std::move(req)));
}

asio::awaitable<Status> Conn::WriteResponse(tcp::Response res) {
  auto self = shared_from_this();
  co_return co_await impl_->OnStrand([](ConnPtr c, tcp::Response r) -> asio::awaitable<Status> {
    {
      std::lock_guard lock(c->impl_->msg_mu);
      CompleteResponse(r, c->impl_->msg);
    }
    c->Fire(r);
    co_return co_await Impl::WriteBytes(c->impl_->CurrentLink(), r.String());
  }(self, std::move(res)));
}

namespace {

// The next message of one kind (a request whose address does not parse counts as a request);
// interleaved frames and stray input before it are skipped.
template <class T>
asio::awaitable<Result<Item>> ReadMessage(std::shared_ptr<Link> link, const char* wrong) {
  const auto deadline = tcp::Clock::now() + kIoTimeout;
  for (;;) {
    auto item = co_await Conn::Impl::NextItem(link, deadline);
    if (!item) {
      // The peer answered with nothing but blank lines before it stopped.
      if (std::is_same_v<T, tcp::Response> && link && link->reader.OnlyBlankLines()) {
        co_return Error("empty response on RTSP request");
      }
      co_return item.error();
    }
    const bool request =
        std::holds_alternative<tcp::Request>(*item) || std::holds_alternative<BadRequest>(*item);
    if (std::holds_alternative<tcp::Response>(*item) ? std::is_same_v<T, tcp::Response>
                                                     : request && std::is_same_v<T, tcp::Request>) {
      co_return std::move(item);
    }
    if (request || std::holds_alternative<tcp::Response>(*item)) co_return Error(wrong);
  }
}

}  // namespace

// A request whose address does not parse is answered here, and reading goes on.
asio::awaitable<Status> Conn::Impl::AnswerBadRequest(ConnPtr c, const BadRequest& bad) {
  c->Fire(bad.request);
  tcp::Response res;
  res.Status = "400 Bad Request";
  res.request = &bad.request;
  co_return co_await c->WriteResponse(std::move(res));
}

asio::awaitable<Result<tcp::Request>> Conn::ReadRequest() {
  co_return co_await impl_->OnStrand([](ConnPtr c) -> asio::awaitable<Result<tcp::Request>> {
    for (;;) {
      auto item = co_await ReadMessage<tcp::Request>(c->impl_->CurrentLink(),
                                                     "rtsp: response where a request was due");
      if (!item) co_return item.error();
      if (auto* req = std::get_if<tcp::Request>(&*item)) co_return std::move(*req);
      if (Status s = co_await Impl::AnswerBadRequest(c, std::get<BadRequest>(*item)); !s.ok()) {
        co_return s.error();
      }
    }
  }(shared_from_this()));
}

asio::awaitable<Result<tcp::Response>> Conn::ReadResponse() {
  auto item = co_await impl_->OnStrand(
      ReadMessage<tcp::Response>(impl_->CurrentLink(), "rtsp: request where a response was due"));
  if (!item) co_return item.error();
  co_return std::get<tcp::Response>(std::move(*item));
}

asio::awaitable<Status> Conn::Handle() {
  co_return co_await Impl::Handle(shared_from_this(), nullptr);
}

asio::awaitable<Status> Conn::Impl::Handle(ConnPtr self, std::shared_ptr<Link> on) {
  auto impl = self->impl_;
  co_return co_await impl->OnStrand([](ConnPtr c, LinkPtr link) -> asio::awaitable<Status> {
    const bool has_receivers = !c->GetReceivers().empty();
    auto t = TimeoutsFor(c->mode(), c->Timeout, c->keepalive_, has_receivers);
    if (!t) co_return t.error();
    if (!link) link = c->impl_->CurrentLink();
    if (!link) co_return c->state() == State::kNone ? Status() : Status(NotConnected());
    const bool keepalive = c->mode() == static_cast<uint8_t>(core::Mode::kActiveProducer);
    auto due = tcp::Clock::now() + t->keepalive;
    uint64_t gen = std::numeric_limits<uint64_t>::max();
    std::vector<std::shared_ptr<core::Receiver>> receivers;
    auto offer = [&](const FrameView& frame) -> Status {
      if (IsRtcpChannel(frame.channel)) {
        if (auto rtcp = ReadRTCP(frame.channel, frame.payload)) c->Fire(*rtcp);
        return {};
      }
      // Parsed straight into the packet the players share: one allocation and one copy.
      auto p = std::make_shared<core::Packet>();
      if (Status s = core::UnmarshalRTP(frame.payload, *p); !s.ok()) return s;
      if (const uint64_t g = c->impl_->receivers_gen.load(); g != gen) {
        gen = g;
        receivers = c->GetReceivers();
      }
      for (const auto& r : receivers) {
        if (r->track == frame.channel) {
          r->WriteRTP(std::move(p));
          break;
        }
      }
      return {};
    };
    while (c->state() != State::kNone) {
      const auto now = tcp::Clock::now();
      // Every whole item of what was read, in one pass: the media under one batch, so that
      // the players' writers take the burst at once instead of a packet at a time. A message
      // ends the pass, since what it asks for is awaited (never with the batch open).
      std::optional<ItemView> message;
      std::optional<Status> failed, ended;
      int64_t recv = 0;
      {
        core::OfferBatch batch;
        while (c->state() != State::kNone) {
          auto item = link->reader.NextView();
          if (!item) {
            ended = item.error();
            break;
          }
          if (!*item) break;
          if (auto* frame = std::get_if<FrameView>(&**item)) {
            recv += static_cast<int64_t>(frame->payload.size());
            if (Status s = offer(*frame); !s.ok()) {
              failed = s;
              break;
            }
          } else if (std::holds_alternative<WrongInput>(**item)) {
            c->Fire(std::string(kEventWrongInput));
          } else {
            message = std::move(*item);
            break;
          }
        }
      }
      c->Recv += recv;
      if (failed) co_return *failed;
      if (ended) co_return c->state() == State::kNone ? Status() : *ended;
      if (auto* res = message ? std::get_if<tcp::Response>(&*message) : nullptr) {
        c->Fire(*res);
        c->SetPlayOK();
      } else if (auto* bad = message ? std::get_if<BadRequest>(&*message) : nullptr) {
        if (Status s = co_await AnswerBadRequest(c, *bad); !s.ok()) co_return s;
      } else if (auto* req = message ? std::get_if<tcp::Request>(&*message) : nullptr) {
        c->Fire(*req);
        if (req->Method == "OPTIONS") {
          tcp::Response res;
          res.request = req;
          if (Status s = co_await c->WriteResponse(std::move(res)); !s.ok()) co_return s;
        }
      }
      if (keepalive && now > due) {
        tcp::Request opt;
        opt.Method = "OPTIONS";
        opt.URL = c->URL;
        if (Status s = co_await c->WriteRequest(std::move(opt)); !s.ok()) co_return s;
        due = now + t->keepalive;
      }
      if (message || c->state() == State::kNone) continue;  // more may be buffered
      // The buffer is empty: wait for the socket. A read that fills the buffer doubles it, so
      // a publisher's burst comes in one read.
      core::NoteSuspend("an RTSP read");
      auto n = co_await link->stream->ReadSome(link->rbuf, now + t->read);
      if (!n) co_return c->state() == State::kNone ? Status() : Status(n.error());
      link->reader.Push(core::Bytes(link->rbuf.data(), *n));
      if (*n == link->rbuf.size()) {
        if (link->rbuf.size() < kMaxReadBuffer) {
          link->rbuf.resize(std::min(kMaxReadBuffer, link->rbuf.size() * 2));
        } else {
          // More is waiting: the players' writes this thread owes go first, or a publisher
          // that never lets the socket run dry would hold them back.
          co_await asio::post(c->impl_->strand, asio::use_awaitable);
        }
      }
    }
    co_return Status();
  }(self, std::move(on)));
}

void Conn::Spawn(std::function<asio::awaitable<void>()> start, std::string what) {
  asio::co_spawn(impl_->strand, std::move(start), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      tiltara::app::Log("[rtsp] " + what + " failed: " + ex.what());
    }
  });
}

void Conn::SetChannelLimit(uint8_t channel, uint16_t max_length) {
  // The reader belongs to the strand.
  asio::post(impl_->strand, [impl = impl_, channel, max_length] {
    if (auto link = impl->CurrentLink()) link->reader.SetChannelLimit(channel, max_length);
  });
}

asio::awaitable<void> Conn::Impl::TakeTurn(std::shared_ptr<Impl> impl) {
  if (!impl->turn_busy) {
    impl->turn_busy = true;
    co_return;
  }
  auto w = std::make_shared<TurnWaiter>(impl->strand);
  impl->turn_queue.push_back(w);
  while (!w->granted) {
    w->timer.expires_at(asio::steady_timer::time_point::max());
    co_await w->timer.async_wait(kTuple);
  }
}

Conn::Impl::Turn::~Turn() {
  // Handed straight to the next in line, so nobody overtakes it.
  if (impl->turn_queue.empty()) {
    impl->turn_busy = false;
    return;
  }
  auto next = std::move(impl->turn_queue.front());
  impl->turn_queue.pop_front();
  next->granted = true;
  next->timer.cancel();
}

Status Conn::Start() {
  core::NoteBlockingWait("an RTSP start");
  if (core::OnIoThread()) return Error("rtsp: blocking call on an I/O thread");
  auto done = std::make_shared<std::promise<Status>>();
  auto ended = done->get_future();
  StartAsync([done](Status s) { done->set_value(std::move(s)); });
  return ended.get();
}

void Conn::StartAsync(std::function<void(Status)> done) {
  asio::co_spawn(impl_->strand, StartLoop(std::move(done)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      tiltara::app::Log(std::string("[rtsp] start failed: ") + ex.what());
    }
  });
}

// PLAY in the client's turn, then the read loop without it; again after a reconnect that a
// track request made meanwhile. On the strand.
boost::asio::awaitable<void> Conn::StartLoop(std::function<void(Status)> done) {
  auto self = shared_from_this();
  Status out;
  try {
    Status last;
    bool ran = false;
    for (;;) {
      std::optional<Status> end;
      std::shared_ptr<Link> link;
      {
        co_await Impl::TakeTurn(impl_);
        Impl::Turn turn(impl_);
        switch (state()) {
          case State::kNone: end = Status(); break;
          case State::kConn: end = Error("start from CONN state"); break;
          case State::kSetup:
            if (mode() == static_cast<uint8_t>(core::Mode::kActiveProducer)) {
              if (Status s = co_await Play(); !s.ok()) {
                end = s;
                break;
              }
            }
            SetState(State::kPlay);
            break;
          case State::kPlay:
            if (ran) end = last;
            break;
          default: end = Error("rtsp: wrong state " + StateString(state()));
        }
        // The loop reads the link that was played; a reconnect after this turn replaces it
        // and so ends the loop.
        link = impl_->CurrentLink();
      }
      if (end) {
        out = *end;
        break;
      }
      last = co_await Impl::Handle(self, link);
      ran = true;
    }
  } catch (const std::exception& e) {
    out = Error(std::string("rtsp: ") + e.what());
  }
  done(std::move(out));
}

Status Conn::Stop() {
  stopped_ = true;
  for (const auto& r : GetReceivers()) r->Close();
  for (const auto& s : GetSenders()) s->Close();
  if (state_.exchange(State::kNone) == State::kNone) return {};
  return Close();
}

Status Conn::Close() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(impl_->mu);
    link = std::exchange(impl_->link, nullptr);
  }
  if (link && mode() == static_cast<uint8_t>(core::Mode::kActiveProducer)) {
    // TEARDOWN goes out before the transport closes; its answer is not awaited.
    auto finish = [self = shared_from_this(), link] {
      tcp::Request req;
      req.Method = "TEARDOWN";
      req.URL = self->URL;
      {
        std::scoped_lock lock(self->impl_->msg_mu, self->auth_mu_);
        CompleteRequest(req, self->impl_->msg, self->auth_.get(), &self->URL);
      }
      self->Fire(req);
      link->Enqueue(Link::Out{req.String(), nullptr});
      link->CloseAfterQueue();
    };
    if (impl_->strand.running_in_this_thread()) {
      finish();
    } else {
      asio::post(impl_->strand, std::move(finish));
    }
  } else if (link) {
    link->CloseAfterQueue();
  }
  if (OnClose) (void)OnClose();
  return {};
}

Status Conn::CloseTransport() {
  if (auto link = impl_->CurrentLink()) link->Abort();
  return {};
}

}  // namespace vidaro::rtsp
