// A stream: its producers and consumers, and how a consumer is matched to the producers.
#include "relay/modules/streams/stream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>

#include "relay/core/net.h"

#include "relay/modules/streams/internal.h"
#include "relay/modules/streams/producer.h"
#include "relay/modules/streams/secret.h"

namespace vidaro::streams {
namespace {

namespace asio = boost::asio;

// Appends `text` to a ", "-joined list unless the list already holds it.
void AppendOnce(std::string& list, const std::string& text) {
  if (list.find(text) != std::string::npos) return;
  if (!list.empty()) list += ", ";
  list += text;
}

// The composed error names this module once: a producer's error that comes from the registry
// itself ("streams: unsupported scheme: ...") is not prefixed again.
constexpr std::string_view kOwnPrefix = "streams: ";
std::string WithoutOwnPrefix(const std::string& text) {
  return text.starts_with(kOwnPrefix) ? text.substr(kOwnPrefix.size()) : text;
}

std::string CodecsOf(const core::Medias& medias, const char* direction) {
  std::string out;
  for (const auto& m : medias) {
    if (m->Direction != direction) continue;
    for (const auto& c : m->Codecs) AppendOnce(out, m->Kind + ":" + c->PrintName());
  }
  return out;
}

// Moves the senders of `from` under `to`, keeping those `to` already feeds.
void Adopt(core::Receiver& to, core::Receiver& from) {
  if (to.GetChilds()->empty()) return core::MoveNode(to, from);
  const auto childs = from.GetChilds();
  for (const auto& child : *childs) {
    from.RemoveChild(child.get());
    child->WithParent(to);
  }
}

void StopAll(const std::vector<std::shared_ptr<core::Producer>>& conns) {
  for (const auto& c : conns) (void)c->Stop();
}

// Whether the awaiting task has been cancelled (its client went).
asio::awaitable<bool> Cancelled() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() !=
      asio::cancellation_type::none;
}

}  // namespace

Stream::Stream(const std::vector<std::string>& sources) {
  for (const auto& s : sources) producers_.push_back(std::make_shared<Producer>(s));
}

// One AddConsumerAsync's walk over the producers.
struct Stream::Matching {
  Matching(std::shared_ptr<core::Consumer> c, std::vector<std::shared_ptr<Producer>> p, int num)
      : n(num), cons(std::move(c)), prods(std::move(p)), errs(prods.size()) {
    info = dynamic_cast<core::Info*>(cons.get());
    if (info) cons_source = info->GetSource();
    cons_medias = cons->GetMedias();
  }

  // Whether producer i is passed over for this consumer (one that would feed itself, or one
  // that failed already).
  bool Skip(size_t i) const {
    if ((info && cons_source == prods[i]->url()) || errs[i]) {
      Events().Trace().Msg(Sprintf("[streams] skip cons=%d prod=%zu", n, i));
      return true;
    }
    Events().Trace().Msg(Sprintf("[streams] dial cons=%d prod=%zu", n, i));
    return false;
  }

  // Matches dialed producer i against one wanted media; true when that media is served.
  bool Try(size_t i, const core::MediaPtr& cons_media);

  Status Failure() const;

  const int n;  // the consumer's number in trace events
  std::shared_ptr<core::Consumer> cons;
  std::vector<std::shared_ptr<Producer>> prods;
  std::vector<std::optional<Error>> errs;
  std::vector<std::shared_ptr<Producer>> matched;
  core::Medias seen;            // producer medias, for the error text
  std::vector<Error> refusals;  // the consumer's own refusals
  core::Info* info = nullptr;
  std::string cons_source;
  core::Medias cons_medias;
};

bool Stream::Matching::Try(size_t i, const core::MediaPtr& cons_media) {
  const auto& prod = prods[i];
  for (const auto& prod_media : prod->GetMedias()) {
    seen.push_back(prod_media);
    Events().Trace().Msg(
        Sprintf("[streams] check cons=%d prod=%zu media=%s", n, i, prod_media->String().c_str()));
    auto pair = core::MatchMedia(*prod_media, *cons_media);
    if (!pair) continue;
    if (prod_media->Direction == core::kDirectionRecvonly) {
      auto track = prod->GetTrack(prod_media, pair->producer);
      if (!track.ok()) {
        Events().Info().Err(track.error()).Msg("[streams] can't get track");
        errs[i] = track.error();
        continue;
      }
      if (Status s = cons->AddTrack(cons_media, pair->consumer, track.value()); !s.ok()) {
        Events().Info().Err(s).Msg("[streams] can't add track");
        refusals.push_back(s.error());  // the consumer's own reason reaches the client
        continue;
      }
      Events().Trace().Msg(Sprintf("[streams] match cons=%d <= prod=%zu", n, i));
    } else if (prod_media->Direction == core::kDirectionSendonly) {
      auto* back = dynamic_cast<core::Producer*>(cons.get());
      if (!back) continue;
      // A consumer that takes any codec ("microphone" bare or "copy") sends in the one
      // the producer takes: a track in the wildcard itself could never be converted.
      const core::CodecPtr& codec =
          pair->consumer->Name == core::kCodecAny || pair->consumer->Name == core::kCodecAll
              ? pair->producer
              : pair->consumer;
      auto track = back->GetTrack(cons_media, codec);
      if (!track.ok()) {
        Events().Info().Err(track.error()).Msg("[streams] can't get track");
        continue;
      }
      if (Status s = prod->AddTrack(prod_media, pair->producer, track.value()); !s.ok()) {
        Events().Info().Err(s).Msg("[streams] can't add track");
        errs[i] = s.error();
        continue;
      }
      Events().Trace().Msg(Sprintf("[streams] match cons=%d => prod=%zu", n, i));
    }
    matched.push_back(prod);
    if (!cons_media->MatchAll()) return true;
  }
  return false;
}

Status Stream::Matching::Failure() const {
  std::string text;
  for (const auto& e : errs) {
    if (e) AppendOnce(text, WithoutOwnPrefix(e->text()));
  }
  if (!text.empty()) return Error(std::string(kOwnPrefix) + text);
  for (const auto& e : refusals) AppendOnce(text, WithoutOwnPrefix(e.text()));
  if (!text.empty()) return Error(std::string(kOwnPrefix) + text);
  if (!seen.empty()) {
    return Error("streams: codecs not matched: " + CodecsOf(seen, core::kDirectionRecvonly) +
                 " => " + CodecsOf(cons_medias, core::kDirectionSendonly));
  }
  return Error("streams: unknown error");
}

std::unique_ptr<Stream::Matching> Stream::BeginMatching(
    const std::shared_ptr<core::Consumer>& cons) {
  std::lock_guard lock(mu_);
  const int n = pending_++;
  return std::make_unique<Matching>(cons, producers_, n);
}

Status Stream::FinishMatching(Matching& m, bool left) {
  if (left) (void)m.cons->Stop();  // lets go of the tracks it was given, as RemoveConsumer does
  {
    // Lowering and testing the count under the lock: a producer that a concurrent call has just
    // dialed is never stopped by this one.
    std::vector<std::shared_ptr<core::Producer>> stop;
    {
      std::lock_guard lock(mu_);
      if (--pending_ == 0) {
        for (const auto& p : producers_) {
          if (p->HasSenders()) continue;
          if (auto conn = p->Detach()) stop.push_back(std::move(conn));
        }
      }
    }
    StopAll(stop);
  }
  if (left) return Error("streams: consumer left while dialing");
  if (m.matched.empty()) return m.Failure();

  {
    std::lock_guard lock(mu_);
    consumers_.push_back(m.cons);
  }
  for (const auto& p : m.matched) p->Start();
  return {};
}

asio::awaitable<Status> Stream::AddConsumerAsync(std::shared_ptr<core::Consumer> cons) {
  // A cancelled wait (the client went) is seen below and undone; the awaits that undo it must
  // still run. The setting belongs to the whole task: the caller's is given back.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto m = BeginMatching(cons);
  bool left = false;
  for (size_t k = 0; k < m->cons_medias.size() && !left; ++k) {
    const core::MediaPtr cons_media = m->cons_medias[k];
    Events().Trace().Msg(
        Sprintf("[streams] check cons=%d media=%s", m->n, cons_media->String().c_str()));
    bool done = false;
    for (size_t i = 0; i < m->prods.size() && !done && !left; ++i) {
      if (m->Skip(i)) continue;
      Status s = co_await m->prods[i]->DialAsync();
      if (co_await Cancelled()) {
        left = true;
        break;
      }
      if (!s.ok()) {
        m->errs[i] = s.error();
        continue;
      }
      // Asking for tracks is short work, but may block (a SETUP): the worker pool does it.
      co_await core::OffIo([&] { done = m->Try(i, cons_media); });
    }
  }
  Status st;
  co_await core::OffIo([&] { st = FinishMatching(*m, left); });
  if (st.ok() && co_await Cancelled()) {
    // Attached after all, for a client that went meanwhile: nobody would ever remove it.
    co_await core::OffIo([&] { RemoveConsumer(cons); });
    st = Error("streams: consumer left while dialing");
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return st;
}

asio::awaitable<Status> Stream::AddConsumerAsync(std::shared_ptr<core::Consumer> cons,
                                                 core::ResponseWriter& w) {
  return AddConsumerAsync(std::move(cons), [&w] { return w.ClientGone(); });
}

asio::awaitable<Status> Stream::AddConsumerAsync(std::shared_ptr<core::Consumer> cons,
                                                 std::function<asio::awaitable<Status>()> gone) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (AddConsumerAsync(std::move(cons)) || gone());
  co_return r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
}

void Stream::CloseDials() {
  std::shared_ptr<core::Cancel> play;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    play = play_cancel_;
  }
  if (play) play->Stop();
  for (const auto& p : producers()) p->CloseDials();
}

void Stream::RemoveConsumer(const std::shared_ptr<core::Consumer>& cons) {
  (void)cons->Stop();
  {
    std::lock_guard lock(mu_);
    auto it = std::find(consumers_.begin(), consumers_.end(), cons);
    if (it != consumers_.end()) consumers_.erase(it);
  }
  StopProducers();
}

void Stream::DetachConsumer(const std::shared_ptr<core::Consumer>& cons) {
  RemoveInternalConsumer(cons);
  StopProducers();
}

void Stream::StopProducers() {
  std::vector<std::shared_ptr<core::Producer>> stop;
  {
    std::lock_guard lock(mu_);
    if (pending_ > 0) {
      Events().Trace().Msg("[streams] skip stop pending producer");
      return;
    }
    for (const auto& p : producers_) {
      if (p->HasSenders()) continue;
      if (auto conn = p->Detach()) stop.push_back(std::move(conn));
    }
  }
  // Stopping a connection may wait for its source; no lock is held for it.
  StopAll(stop);
}

void Stream::AddProducer(const std::shared_ptr<core::Producer>& prod) {
  auto entry = std::make_shared<Producer>(prod, Producer::kExternal);
  std::vector<std::shared_ptr<core::Receiver>> waiting;
  {
    std::lock_guard lock(mu_);
    producers_.push_back(entry);
    waiting.swap(waiting_);
  }
  if (waiting.empty()) return;
  // Asking the new publisher for tracks takes no stream lock.
  const core::Medias medias = entry->GetMedias();
  std::vector<std::shared_ptr<core::Receiver>> unserved;
  for (const auto& held : waiting) {
    if (held->GetChilds()->empty()) continue;  // its readers left meanwhile
    bool moved = false;
    for (const auto& media : medias) {
      if (media->Direction != core::kDirectionRecvonly) continue;
      core::CodecPtr codec = media->MatchCodec(*held->codec());
      if (!codec) continue;
      auto track = entry->GetTrack(media, codec);
      if (!track.ok()) continue;
      Adopt(*track.value(), *held);
      moved = true;
      break;
    }
    if (!moved) unserved.push_back(held);
  }
  if (unserved.empty()) return;
  std::lock_guard lock(mu_);
  waiting_.insert(waiting_.end(), unserved.begin(), unserved.end());
}

void Stream::RemoveProducer(const std::shared_ptr<core::Producer>& prod) {
  std::shared_ptr<Producer> gone;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(producers_.begin(), producers_.end(),
                           [&](const auto& p) { return p->conn() == prod; });
    if (it == producers_.end()) return;
    gone = *it;
    producers_.erase(it);
  }
  if (gone->state() != Producer::kExternal) return;
  // A publisher that restarts (an encoder, a camera) comes back as a new connection: its
  // readers are kept off its tracks, which close with it, until the next publisher takes them.
  std::vector<std::shared_ptr<core::Receiver>> held;
  for (const auto& track : gone->receivers()) {
    if (track->GetChilds()->empty()) continue;
    auto hold = std::make_shared<core::Receiver>(track->media, track->codec());
    core::MoveNode(*hold, *track);
    held.push_back(std::move(hold));
  }
  if (held.empty()) return;
  std::lock_guard lock(mu_);
  std::erase_if(waiting_, [](const auto& r) { return r->GetChilds()->empty(); });
  waiting_.insert(waiting_.end(), held.begin(), held.end());
}

void Stream::RemoveInternalConsumer(const std::shared_ptr<core::Consumer>& cons) {
  std::lock_guard lock(mu_);
  auto it = std::find(consumers_.begin(), consumers_.end(), cons);
  if (it != consumers_.end()) consumers_.erase(it);
}

std::vector<std::string> Stream::Sources() const {
  std::vector<std::shared_ptr<Producer>> prods = producers();
  std::vector<std::string> out;
  for (const auto& p : prods) out.push_back(p->url());
  return out;
}

void Stream::SetSource(const std::string& source) {
  for (const auto& p : producers()) p->SetSource(source);
}

std::vector<std::shared_ptr<Producer>> Stream::producers() const {
  std::lock_guard lock(mu_);
  return producers_;
}

std::vector<std::shared_ptr<core::Consumer>> Stream::consumers() const {
  std::lock_guard lock(mu_);
  return consumers_;
}

nlohmann::ordered_json Stream::ToJSON() const {
  std::vector<std::shared_ptr<Producer>> prods;
  std::vector<std::shared_ptr<core::Consumer>> conss;
  {
    std::lock_guard lock(mu_);
    prods = producers_;
    conss = consumers_;
  }
  nlohmann::ordered_json j = {{"producers", nlohmann::ordered_json::array()},
                              {"consumers", nlohmann::ordered_json::array()}};
  for (const auto& p : prods) j["producers"].push_back(p->ToJSON());
  for (const auto& c : conss) {
    auto* conn = dynamic_cast<core::Connection*>(c.get());
    j["consumers"].push_back(conn ? conn->ToJSON() : nlohmann::ordered_json());
  }
  MaskCredentials(j);
  return j;
}

}  // namespace vidaro::streams
