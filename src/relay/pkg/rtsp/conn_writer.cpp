// The RTSP connection's way out: the queue that any thread hands messages to, the one writer
// of each transport and its rounds, and the handler chain in front of each sender's framing.
//
// Threads. Enqueue, Notify, CloseAfterQueue and Abort may be called from any thread (messages
// from the strand, wake-ups from a producer's read loop offering packets, Stop from the
// registry). The writer coroutine runs on the connection's strand; while it sleeps, WakeUp may
// run a round at once on the I/O thread that woke it (WriteNow), and a thread's wake-ups are
// gathered into one task per group (DueLinks). The senders' handlers (PacketWriter's chain and
// the interleaved framing) run only inside a round, under Link::write_mu, so one at a time.
//
// Lock order: Link::write_mu first; under it at most one of Link::mu, Conn::Impl::mu and a
// sender's own queue lock (Take) at a time. DueLinks::mu is taken alone. No lock is held
// across a co_await or a socket write that waits.
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <iterator>

#include "app/log.h"
#include "relay/core/awaitable.h"
#include "relay/core/net.h"
#include "relay/pkg/aac/aac.h"
#include "relay/pkg/h264/rtp.h"
#include "relay/pkg/h265/rtp.h"
#include "relay/pkg/mjpeg/rtp.h"
#include "relay/pkg/pcm/pcm.h"
#include "relay/pkg/rtsp/conn_impl.h"
#include "relay/pkg/rtsp/socket_stream.h"

namespace vidaro::rtsp {

namespace asio = boost::asio;
using core::kTuple;

// ---- Link

Link::Link(Strand s, tcp::StreamPtr st, size_t read_buffer)
    : strand(s),
      stream(std::move(st)),
      gather(dynamic_cast<SocketStream*>(stream.get())),
      rbuf(read_buffer),
      wake(s) {}

bool Link::Enqueue(Out out) {
  {
    std::lock_guard lock(mu);
    if (ended || closing) return false;
    queue.push_back(std::move(out));
  }
  Notify();
  return true;
}

namespace {

// The links woken on one I/O thread, written by one task that any thread of the pool may run.
struct DueLinks {
  std::mutex mu;
  std::vector<std::shared_ptr<Link>> links;
  bool taken = false;  // the task has begun: later wake-ups start a new set
};
thread_local std::shared_ptr<DueLinks> t_due;

}  // namespace

void Link::Notify() {
  if (signalled.exchange(true)) return;
  // The writer looks at `signalled` before it sleeps, so a wake-up that finds it busy is
  // not lost; one that finds it asleep writes what is due, or else cancels its wait.
  if (!core::OnIoThread()) {
    asio::post(strand, [self = shared_from_this()] { WakeUp(self); });
    return;
  }
  // A producer's read loop offers one burst to many players: their writes run together once
  // this thread's task returns, a group of them per task, instead of waking a thread for each.
  // The first group stays on this thread, which wakes no other; while it waits, the next
  // groups go to the other threads in turn, so a large fan-out still shares the pool.
  constexpr size_t kPerTask = 32;
  bool pending = false;  // this thread's group is queued and full
  if (auto due = t_due) {
    std::lock_guard lock(due->mu);
    if (!due->taken && due->links.size() < kPerTask) {
      due->links.push_back(shared_from_this());
      return;
    }
    pending = !due->taken;
  }
  auto due = std::make_shared<DueLinks>();
  due->links.push_back(shared_from_this());
  t_due = due;
  asio::defer(pending ? core::IoContext() : core::ThisIoContext(), [due] {
    std::vector<std::shared_ptr<Link>> links;
    {
      std::lock_guard lock(due->mu);
      due->taken = true;
      links.swap(due->links);
    }
    for (const auto& link : links) WakeUp(link);
  });
}

void Link::WakeUp(const std::shared_ptr<Link>& link) {
  try {
    std::lock_guard lock(link->write_mu);
    if (link->idle && Conn::Impl::WriteNow(*link)) return;
  } catch (const std::exception& ex) {
    // As the writer's own failure: the connection ends, the read loop notices.
    tiltara::app::Log(std::string("[rtsp] writer failed: ") + ex.what());
    link->stream->Close();
  }
  if (link->strand.running_in_this_thread()) {
    link->wake.cancel();
  } else {
    asio::post(link->strand, [link] { link->wake.cancel(); });
  }
}

void Link::CloseAfterQueue() {
  {
    std::lock_guard lock(mu);
    closing = true;
  }
  signalled = false;
  Notify();
}

void Link::Abort() {
  stream->Close();
  CloseAfterQueue();
}

// ---- Impl

Conn::Impl::Impl(size_t rb, asio::io_context* ioc)
    : strand(asio::make_strand(ioc != nullptr ? *ioc : core::IoContext())), read_buffer(rb) {}

std::shared_ptr<Link> Conn::Impl::CurrentLink() {
  std::lock_guard lock(mu);
  return link;
}

void Conn::Impl::Attach(const ConnPtr& conn, tcp::StreamPtr stream) {
  auto next = std::make_shared<Link>(strand, std::move(stream), read_buffer);
  next->owner = conn;
  std::shared_ptr<Link> old;
  {
    std::lock_guard lock(mu);
    old = std::exchange(link, next);
  }
  if (old) old->Abort();
  {
    std::lock_guard lock(msg_mu);
    msg = MessageState{};
  }
  asio::co_spawn(strand, Writer(next), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      tiltara::app::Log(std::string("[rtsp] writer failed: ") + ex.what());
    }
  });
}

namespace {

void Complete(Link::Out& m, const Status& s) {
  if (!m.done) return;
  m.done->status = s;
  m.done->finished = true;
  m.done->timer.cancel();
}

// The round's bytes laid out for the write; its deadline starts now.
void Build(Link& link) {
  Link::Round& r = link.round;
  r.media_bytes = 0;
  for (const auto& f : r.frames) r.media_bytes += f.size();
  if (link.gather != nullptr) {
    r.pieces.clear();
    r.at = 0;
    for (auto& m : r.msgs) {
      if (!m.bytes.empty()) r.pieces.push_back({m.bytes.data(), m.bytes.size()});
    }
    for (auto& f : r.frames) {
      r.pieces.push_back({f.head.data(), f.head.size()});
      const auto& payload = f.packet->Payload;
      if (!payload.empty()) {
        r.pieces.push_back({const_cast<uint8_t*>(payload.data()), payload.size()});
      }
    }
  } else {
    r.copy.clear();
    for (const auto& m : r.msgs) r.copy.insert(r.copy.end(), m.bytes.begin(), m.bytes.end());
    AppendFramed(r.frames, r.copy);
  }
  r.deadline = tcp::Clock::now() + kIoTimeout;
  r.open = true;
}

bool HasBytes(const Link::Round& r) {
  if (!r.frames.empty()) return true;
  return std::any_of(r.msgs.begin(), r.msgs.end(), [](const auto& m) { return !m.bytes.empty(); });
}

asio::awaitable<Status> WriteRound(std::shared_ptr<Link> link) {
  Link::Round& r = link->round;
  if (link->gather != nullptr) co_return co_await link->gather->Write(r.pieces, r.at, r.deadline);
  co_return co_await link->stream->WriteAll(r.copy, r.deadline);
}

}  // namespace

void Conn::Impl::Collect(Link& link, bool with_messages, bool& closing, bool& took) {
  took = false;
  if (with_messages) {
    std::lock_guard lock(link.mu);
    link.round.msgs.swap(link.queue);
    closing = link.closing;
  }
  if (closing) return;
  auto conn = link.owner.lock();
  if (!conn) {
    closing = true;  // the connection is gone
    return;
  }
  Impl& impl = *conn->impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.link.get() == &link) link.tracks = impl.tracks;
  }
  impl.batch = &link.round.frames;
  impl.round_play_ok = conn->play_ok();
  const bool release = impl.round_play_ok && impl.release_held.exchange(false);
  for (const auto& t : link.tracks) {
    link.taken.clear();
    const bool open = t->sender->Take(link.taken);
    took = took || !link.taken.empty();
    const int64_t before = t->writer->dropped();
    for (const auto& p : link.taken) {
      if (t->sender->Handler) t->sender->Handler(p);
    }
    if (release) t->writer->Flush();
    conn->dropped_ += t->writer->dropped() - before;
    if (!open) {
      std::lock_guard lock(impl.mu);
      std::erase(impl.tracks, t);
    }
  }
  link.taken.clear();
  impl.batch = nullptr;
  link.tracks.clear();
}

bool Conn::Impl::Finish(Link& link, const Status& s) {
  Link::Round& r = link.round;
  for (auto& m : r.msgs) Complete(m, s);
  const size_t media = r.media_bytes;
  r.msgs.clear();
  r.frames.clear();
  r.open = false;
  if (s.ok()) {
    if (auto conn = link.owner.lock()) conn->Send += static_cast<int64_t>(media);
    return true;
  }
  // The read loop notices the dead connection; what waits gets the write's error.
  link.stream->Close();
  std::vector<Link::Out> rest;
  {
    std::lock_guard lock(link.mu);
    link.ended = true;
    link.end_status = s;
    rest.swap(link.queue);
  }
  for (auto& m : rest) Complete(m, s);
  return false;
}

bool Conn::Impl::WriteNow(Link& link) {
  if (link.gather == nullptr || link.round.open) return false;
  {
    std::lock_guard lock(link.mu);
    if (!link.queue.empty() || link.closing) return false;
  }
  for (;;) {
    link.signalled.store(false);
    bool closing = false, took = false;
    Collect(link, false, closing, took);
    if (closing) return false;
    if (link.round.frames.empty()) {
      if (took || link.signalled.load()) continue;
      return true;
    }
    Build(link);
    auto done = link.gather->TryWrite(link.round.pieces, link.round.at);
    if (!done || !*done) return false;  // the writer finishes it, or reports the failure
    Finish(link, Status());
  }
}

asio::awaitable<void> Conn::Impl::Writer(std::shared_ptr<Link> link) {
  Link::Round& r = link->round;
  for (;;) {
    enum { kWrite, kAgain, kSleep, kEnd } next = kWrite;
    {
      std::lock_guard lock(link->write_mu);
      link->idle = false;
      if (!r.open) {
        link->signalled.store(false);
        bool closing = false, took = false;
        Collect(*link, true, closing, took);
        if (HasBytes(r)) {
          Build(*link);
        } else {
          for (auto& m : r.msgs) Complete(m, Status());  // empty messages
          r.msgs.clear();
          r.frames.clear();
          if (closing) {
            std::lock_guard queue_lock(link->mu);
            if (link->queue.empty()) {
              link->ended = true;
              link->end_status = NotConnected();
              next = kEnd;
            } else {
              next = kAgain;
            }
          } else if (took || link->signalled.load()) {
            next = kAgain;
          } else {
            link->idle = true;
            next = kSleep;
          }
        }
      }
    }
    if (next == kEnd) {
      link->stream->Close();
      co_return;
    }
    if (next == kAgain) continue;
    if (next == kSleep) {
      link->wake.expires_at(asio::steady_timer::time_point::max());
      co_await link->wake.async_wait(kTuple);
      continue;
    }
    Status s = co_await WriteRound(link);
    std::lock_guard lock(link->write_mu);
    if (!Finish(*link, s)) co_return;
  }
}

asio::awaitable<Status> Conn::Impl::WriteBytes(std::shared_ptr<Link> link, std::string bytes) {
  if (!link) co_return NotConnected();
  auto done = std::make_shared<Link::Done>(link->strand);
  if (!link->Enqueue(Link::Out{std::move(bytes), done})) {
    std::lock_guard lock(link->mu);
    co_return link->end_status.ok() ? Status(NotConnected()) : link->end_status;
  }
  if (!done->finished) {
    core::NoteSuspend("an RTSP write");
    done->timer.expires_at(asio::steady_timer::time_point::max());
    co_await done->timer.async_wait(kTuple);
  }
  if (!done->finished) co_return NotConnected();
  co_return done->status;
}

core::HandlerFunc Conn::Impl::PacketWriter(const std::shared_ptr<Impl>& self,
                                           const core::Codec& source, uint8_t channel,
                                           uint8_t payload_type, uint16_t packet_size,
                                           std::shared_ptr<InterleavedWriter>& writer) {
  std::weak_ptr<Impl> weak = self;
  writer = std::make_shared<InterleavedWriter>(
      source.IsVideo(), channel, payload_type, [weak](FramedList& frames) -> Status {
        auto impl = weak.lock();
        if (!impl || impl->batch == nullptr) return NotConnected();
        if (impl->batch->empty()) {
          impl->batch->swap(frames);
        } else {
          std::move(frames.begin(), frames.end(), std::back_inserter(*impl->batch));
        }
        return {};
      });
  core::HandlerFunc w = [weak, writer](const core::PacketPtr& p) {
    auto impl = weak.lock();
    writer->Write(p, impl && impl->round_play_ok);
  };
  const std::string& name = source.Name;
  if (name == "H264") {
    // A player that has no parameter sets from the session description learns them from the
    // stream: it starts at a key frame that brings them.
    core::HandlerFunc h = !source.IsRTP() ? h264::RTPPay(packet_size, std::move(w))
                          : packet_size != 0
                              ? h264::RTPDepay(source, h264::RTPPay(packet_size, std::move(w)))
                              : std::move(w);
    return h264::StartAtKeyframe(source, std::move(h));
  }
  if (!source.IsRTP()) {
    if (name == "H265") return h265::RTPPay(packet_size, std::move(w));
    if (name == "JPEG") return mjpeg::RTPPay(std::move(w));
    if (name == "MPEG4-GENERIC") return aac::RTPPay(std::move(w));
    return w;
  }
  if (name == "PCML") return pcm::LittleToBig(std::move(w));
  if (packet_size != 0 && name == "H265") {
    return h265::RTPDepay(h265::RTPPay(packet_size, std::move(w)));
  }
  return w;
}

}  // namespace vidaro::rtsp
