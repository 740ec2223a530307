// Playing a source into a stream's consumer and publishing a stream to a destination.
#include <chrono>

#include "relay/core/net.h"
#include "relay/modules/streams/internal.h"
#include "relay/modules/streams/producer.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"

namespace vidaro::streams {
namespace {

constexpr auto kPlayGrace = std::chrono::seconds(1);
constexpr auto kPublishRetry = std::chrono::seconds(5);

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

Status Stream::Play(const std::string& source) { return PlayWith(nullptr, source); }

Status Stream::Play(const std::shared_ptr<core::Producer>& prod) {
  return prod ? PlayWith(prod, "") : Status();
}

Status Stream::PlayWith(std::shared_ptr<core::Producer> prod, const std::string& source) {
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

  std::shared_ptr<Stream> self = shared_from_this();
  // A two-way peer the stream already has.
  for (const auto& entry : producers()) {
    auto cons = std::dynamic_pointer_cast<core::Consumer>(entry->conn());
    if (!cons) continue;
    if (Status s = need(); !s.ok()) return s;
    if (!MatchPlay(*cons, *prod)) continue;
    AddInternalProducer(prod);
    prod->StartAsync([self, prod](Status) { self->RemoveProducer(prod); });
    return {};
  }

  // A connection of its own to one of the stream's sources.
  for (const auto& entry : producers()) {
    auto dialed = GetProducer(entry->url());
    if (!dialed.ok()) continue;
    std::shared_ptr<core::Producer> conn = std::move(dialed).value();
    auto cons = std::dynamic_pointer_cast<core::Consumer>(conn);
    if (!cons) {
      (void)conn->Stop();
      continue;
    }
    if (Status s = need(); !s.ok()) {
      (void)conn->Stop();
      return s;
    }
    if (!MatchPlay(*cons, *prod)) {
      (void)conn->Stop();
      continue;
    }
    AddInternalProducer(prod);
    AddInternalConsumer(cons);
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

Status Stream::Publish(const std::string& destination) {
  auto got = GetConsumer(destination);
  if (!got.ok()) return got.error();
  auto [cons, run] = std::move(got).value();
  if (Status s = AddConsumer(cons); !s.ok()) return s;
  std::shared_ptr<Stream> self = shared_from_this();
  // The publishing run holds no thread of the hub's; the pause before the next try neither.
  auto ended = [self, cons, destination] {
    self->RemoveConsumer(cons);
    core::After(kPublishRetry, [self, destination] { (void)self->Publish(destination); });
  };
  if (run) {
    run(std::move(ended));
  } else {
    ended();
  }
  return {};
}

}  // namespace vidaro::streams
