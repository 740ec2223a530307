// Playing a source into a stream's consumer and publishing a stream to a destination.
//
// Threads: a play's dials run on a long job of its own (RunLong), stopped by the next play of
// the stream or by the stream's closing; the request that asked for it awaits the job, holding
// no thread.
#include <chrono>
#include <exception>
#include <utility>

#include "relay/core/net.h"
#include "relay/modules/streams/internal.h"
#include "relay/modules/streams/producer.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"

namespace vidaro::streams {
namespace {

namespace asio = boost::asio;

constexpr auto kPlayGrace = std::chrono::seconds(1);
constexpr auto kPublishRetry = std::chrono::seconds(5);
constexpr const char* kPlayStopped = "streams: play stopped while dialing";

asio::awaitable<Status> NoPlay() { co_return Status(); }

asio::awaitable<void> Republish(std::shared_ptr<Stream> stream, std::string destination) {
  (void)co_await stream->PublishAsync(std::move(destination));
}

// Feeds the consumer from the first producer track it can take.
bool MatchPlay(core::Consumer& cons, core::Producer& prod) {
  core::Medias prod_medias = prod.GetMedias();
  for (const auto& cons_media : cons.GetMedias()) {
    for (const auto& prod_media : prod_medias) {
      if (prod_media->Direction != core::kDirectionRecvonly) continue;
      auto pair = core::MatchMedia(*prod_media, *cons_media);
      if (!pair) continue;
      auto track = prod.GetTrack(prod_media, pair->producer);
      if (!track.ok()) {
        Events().Warn().Err(track.error()).Msg("[streams] can't get track");
        continue;
      }
      if (Status s = cons.AddTrack(cons_media, pair->consumer, track.value()); !s.ok()) {
        Events().Warn().Err(s).Msg("[streams] can't add track");
        continue;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

asio::awaitable<Status> Stream::PlayAsync(std::string source) {
  return RunPlay(nullptr, std::move(source));
}

asio::awaitable<Status> Stream::PlayAsync(std::shared_ptr<core::Producer> prod) {
  if (!prod) return NoPlay();
  return RunPlay(std::move(prod), "");
}

asio::awaitable<Status> Stream::RunPlay(std::shared_ptr<core::Producer> prod, std::string source) {
  auto cancel = std::make_shared<core::Cancel>();
  std::shared_ptr<core::Cancel> earlier;
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    earlier = std::exchange(play_cancel_, cancel);
  }
  // Stops run outside the lock: a stop's listeners may take locks of their own.
  if (closed) cancel->Stop();  // a deleted stream plays nothing new
  if (earlier) earlier->Stop();
  // The job owns what it uses: it may end after the awaiting request has gone.
  // (A named job: a lambda with captures inside the co_await expression is a temporary that
  // GCC 12 destroys twice.)
  auto result = std::make_shared<Status>();
  std::function<void()> job = [self = shared_from_this(), prod = std::move(prod),
                               source = std::move(source), cancel, result] {
    try {
      *result = self->PlayWith(prod, source, cancel);
    } catch (const std::exception& e) {
      *result = Error(std::string("streams: play failed: ") + e.what());
    }
  };
  co_await core::OffIoLong(std::move(job), cancel);
  co_return *result;
}

bool Stream::AddPlay(const std::shared_ptr<core::Cancel>& cancel,
                     const std::shared_ptr<core::Producer>& prod,
                     const std::shared_ptr<core::Consumer>& cons) {
  // Under the stream lock: a newer play either stopped this one before, or finds its entry and
  // stops it (step 1 of its own).
  std::lock_guard lock(mu_);
  if (play_cancel_ != cancel || cancel->Stopped()) return false;
  producers_.push_back(std::make_shared<Producer>(prod, Producer::kInternal));
  if (cons) consumers_.push_back(cons);
  return true;
}

Status Stream::PlayWith(std::shared_ptr<core::Producer> prod, const std::string& source,
                        const std::shared_ptr<core::Cancel>& cancel) {
  std::vector<std::shared_ptr<core::Producer>> earlier;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : producers_) {
      if (p->state() == Producer::kInternal) {
        if (auto c = p->conn()) earlier.push_back(c);
      }
    }
  }
  for (const auto& c : earlier) (void)c->Stop();

  if (!prod && source.empty()) return {};
  bool dialed_here = false;
  auto need = [&]() -> Status {
    if (prod) return {};
    auto p = GetProducer(source);
    if (!p.ok()) return p.error();
    prod = std::move(p).value();
    dialed_here = true;
    return {};
  };
  auto stopped = [&] {
    if (dialed_here) (void)prod->Stop();
    return Error(kPlayStopped);
  };

  std::shared_ptr<Stream> self = shared_from_this();
  // A two-way peer the stream already has.
  for (const auto& entry : producers()) {
    auto cons = std::dynamic_pointer_cast<core::Consumer>(entry->conn());
    if (!cons) continue;
    if (Status s = need(); !s.ok()) return cancel->Stopped() ? stopped() : s;
    if (cancel->Stopped()) return stopped();
    if (!MatchPlay(*cons, *prod)) continue;
    if (!AddPlay(cancel, prod, nullptr)) return stopped();
    prod->StartAsync([self, prod](Status) { self->RemoveProducer(prod); });
    return {};
  }

  // A connection of its own to one of the stream's sources.
  for (const auto& entry : producers()) {
    if (cancel->Stopped()) return stopped();
    auto dialed = GetProducer(entry->url());
    if (!dialed.ok()) {
      if (cancel->Stopped()) return stopped();  // the dial's error is the stop's
      continue;
    }
    std::shared_ptr<core::Producer> conn = std::move(dialed).value();
    auto cons = std::dynamic_pointer_cast<core::Consumer>(conn);
    if (!cons) {
      (void)conn->Stop();
      continue;
    }
    if (Status s = need(); !s.ok()) {
      (void)conn->Stop();
      return cancel->Stopped() ? stopped() : s;
    }
    if (cancel->Stopped() || !MatchPlay(*cons, *prod) || !AddPlay(cancel, prod, cons)) {
      (void)conn->Stop();
      if (cancel->Stopped()) return stopped();
      continue;
    }
    conn->StartAsync([self, conn, cons, prod](Status) {
      (void)prod->Stop();
      self->RemoveInternalConsumer(cons);
    });
    prod->StartAsync([self, conn, prod](Status) {
      // The peer gets a moment to take the last packets; no thread waits for it.
      core::After(kPlayGrace, [self, conn, prod] {
        (void)conn->Stop();
        self->RemoveProducer(prod);
      });
    });
    return {};
  }

  // Nobody took the source: it must not keep running.
  if (dialed_here) (void)prod->Stop();
  return Error("can't find consumer");
}

asio::awaitable<Status> Stream::PublishAsync(std::string destination) {
  auto got = GetConsumer(destination);
  if (!got.ok()) co_return got.error();
  auto [cons, run] = std::move(got).value();
  if (Status s = co_await AddConsumerAsync(cons); !s.ok()) co_return s;
  std::shared_ptr<Stream> self = shared_from_this();
  // The publishing run holds no thread of the hub's; the pause before the next try neither.
  auto ended = [self, cons, destination] {
    self->RemoveConsumer(cons);
    core::After(kPublishRetry, [self, destination] {
      core::Spawn([self, destination] { return Republish(self, destination); }, "publish");
    });
  };
  if (run) {
    run(std::move(ended));
  } else {
    ended();
  }
  co_return Status();
}

}  // namespace vidaro::streams
