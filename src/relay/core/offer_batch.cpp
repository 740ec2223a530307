// The offer batch and the senders' drains: what a thread offers within a batch goes to each
// sender once per burst, and the drains that this makes due run on the offering thread (for a
// few rounds and nesting levels) or in tasks.
//
// Threads: a batch and everything staged in it belong to the thread that opened it, through
// thread-locals (current_batch, the staged groups, drain_depth and its drain lists), so nothing
// here is shared or locked. A drain runs on the offering thread (Drain::kInline, while allowed),
// on an I/O context (deferred on this I/O thread or posted: Schedule, Post), or on the worker
// pool (Drain::kWorkers). Locks: Stage takes the receiver's mu_ alone, and only when its
// children changed since the thread last saw them; a drain takes its sender's mu_ in Take, and
// never holds it while a handler runs.

#include "relay/core/node.h"

#include <algorithm>
#include <array>
#include <exception>
#include <iterator>
#include <time.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "app/log.h"
#include "relay/core/net.h"

namespace vidaro::core {

namespace {
thread_local OfferBatch* current_batch = nullptr;

// Packets a receiver offered within the batch to the children of one snapshot, in order.
struct Staged {
  uint32_t from = 0;  // the receiver's id: unlike its address, never reused
  uint64_t version = 0;
  std::shared_ptr<const Node::Childs> childs;
  std::vector<PacketPtr> packets;
  // The children this slot last took under the receiver's lock, kept past the batch without
  // keeping them alive: while the receiver's version is still seen_version, they are its
  // children still, and the next batch takes them without the lock.
  std::weak_ptr<const Node::Childs> seen;
  uint32_t seen_from = 0;
  uint64_t seen_version = 0;
};

// A thread's staged groups. They keep their room from batch to batch, so that a burst costs no
// allocation once the thread has seen one like it.
struct StagedGroups {
  Staged& Add() {
    if (used == groups.size()) groups.emplace_back();
    return groups[used++];
  }
  void Clear() {
    for (size_t i = 0; i < used; i++) {
      groups[i].childs.reset();
      groups[i].packets.clear();
    }
    used = 0;
  }
  std::vector<Staged> groups;
  size_t used = 0;
};
thread_local StagedGroups staged_groups, flushing_groups;

// Drains run on the offering thread may offer again (a conversion stage feeding a receiver of
// its own, a handler writing to another sender): they nest this deep at most and the batch
// flushes this many rounds at most, so that no chain of handlers, not even a loop, keeps the
// producer; past that the drains go to tasks.
constexpr int kMaxDrainDepth = 4;
constexpr int kMaxFlushRounds = 8;
// Rounds of one such drain after the one that took the offered packets: another producer may
// keep the queue filled meanwhile, and that is no reason to hold this one up.
constexpr int kDrainRoundsHere = 3;
thread_local int drain_depth = 0;
// The packets a drain run here holds, one list per nesting level, kept with their room.
thread_local std::array<std::vector<PacketPtr>, kMaxDrainDepth> drain_lists;

void LogDrainFailure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    tiltara::app::Log(std::string("[node] sender handler failed: ") + x.what());
  } catch (...) {
    tiltara::app::Log("[node] sender handler failed");
  }
}

int64_t ReadClockMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void OfferBatch::Offer(Receiver& from, const PacketPtr& p) {
  if (current_batch != nullptr) {  // a producer's burst: offered when its batch closes
    current_batch->Stage(from, p);
    return;
  }
  // A packet alone, offered at once; what drains run here offer joins this batch.
  OfferBatch batch;
  const auto childs = from.GetChilds();
  for (const auto& child : *childs) child->Input(p);
}

std::vector<PacketPtr>& OfferBatch::DrainList() {
  return drain_lists[static_cast<size_t>(drain_depth)];
}

int64_t OfferBatch::NowMs() {
  OfferBatch* batch = current_batch;
  if (batch == nullptr) return ReadClockMs();
  if (batch->now_ms_ == 0) batch->now_ms_ = ReadClockMs();
  return batch->now_ms_;
}

OfferBatch::OfferBatch() : outer_(current_batch) {
  if (outer_ == nullptr) current_batch = this;
}

OfferBatch::~OfferBatch() {
  if (outer_ != nullptr) return;  // the outermost batch offers and posts
  Flush();
  current_batch = nullptr;
  Post(due_);
}

void OfferBatch::Stage(Receiver& from, const PacketPtr& p) {
  const uint64_t version = from.childs_version_.load(std::memory_order_acquire);
  // The receiver's latest group, so that interleaved tracks (video, audio) each keep one.
  for (size_t i = staged_groups.used; i-- > 0;) {
    Staged& group = staged_groups.groups[i];
    if (group.from != from.id()) continue;
    if (group.version == version) {
      group.packets.push_back(p);
      return;
    }
    break;  // its children changed: a new group, after the old one
  }
  Staged& group = staged_groups.Add();
  group.from = from.id();
  if (group.seen_from == from.id() && group.seen_version == version &&
      (group.childs = group.seen.lock())) {
    group.version = version;
  } else {
    {
      std::lock_guard lock(from.mu_);
      group.childs = from.childs_;
      group.version = from.childs_version_.load(std::memory_order_relaxed);
    }
    group.seen = group.childs;
    group.seen_from = group.from;
    group.seen_version = group.version;
  }
  group.packets.push_back(p);
}

void OfferBatch::Flush() {
  while (staged_groups.used > 0) {
    // What the drains run here offer is staged anew, for the next round.
    std::swap(staged_groups, flushing_groups);
    rounds_++;
    now_ms_ = 0;
    for (size_t i = 0; i < flushing_groups.used; i++) {
      Staged& group = flushing_groups.groups[i];
      const Node::Childs& childs = *group.childs;
      if (childs.empty()) continue;
      // The burst as one offer, even of one packet: a consumer that wrapped Input to put off
      // its wake-up (to a frame's end) is woken once per burst instead, which keeps its writes
      // as even as the producer's reads. The last child may keep the batch's own references.
      const size_t n = group.packets.size();
      for (size_t c = 0; c + 1 < childs.size(); c++) {
        childs[c]->InputMany(group.packets.data(), n);
      }
      childs.back()->InputOwned(group.packets.data(), n);
    }
    flushing_groups.Clear();
  }
}

bool OfferBatch::DrainHereAllowed() {
  if (drain_depth >= kMaxDrainDepth) return false;
  return current_batch == nullptr || current_batch->rounds_ <= kMaxFlushRounds;
}

void OfferBatch::Schedule(std::shared_ptr<Sender> sender) {
  if (current_batch != nullptr) {
    current_batch->due_.push_back(std::move(sender));
    return;
  }
  std::vector<std::shared_ptr<Sender>> one{std::move(sender)};
  Post(one);
}

void OfferBatch::Post(std::vector<std::shared_ptr<Sender>>& due) {
  if (due.empty()) return;
  // Enough senders per task that a packet to many senders wakes about one thread per I/O
  // thread, and few enough that the pool still shares the work.
  constexpr size_t kMinPerTask = 32;
  const size_t threads = std::max<size_t>(1, IoThreadCount());
  // On an I/O thread the drains run once the current task returns, without a wake-up.
  const bool here = OnIoThread();
  const size_t per_task = here ? due.size()
                               : std::max(kMinPerTask, (due.size() + threads - 1) / threads);
  for (size_t at = 0; at < due.size(); at += per_task) {
    const size_t end = std::min(due.size(), at + per_task);
    std::vector<std::shared_ptr<Sender>> group(std::make_move_iterator(due.begin() + at),
                                               std::make_move_iterator(due.begin() + end));
    auto task = [group = std::move(group)]() mutable { Sender::DrainAll(std::move(group)); };
    if (here) {
      boost::asio::defer(ThisIoContext(), std::move(task));
    } else {
      boost::asio::post(IoContext(), std::move(task));
    }
  }
  due.clear();
}

bool Sender::DrainOnce(std::vector<PacketPtr>& batch) {
  const bool open = Take(batch);
  if (batch.empty()) {
    if (!open) {
      std::lock_guard lock(mu_);
      drained_ = true;
      drained_cv_.notify_all();
    }
    return false;
  }
  for (const auto& p : batch) Output(p);
  batch.clear();
  return true;
}

void Sender::DrainHere(std::vector<PacketPtr>& batch) {
  drain_depth++;
  bool more = true;
  try {
    for (const auto& p : batch) Output(p);
    batch.clear();
    for (int round = 0; more && round < kDrainRoundsHere; round++) more = DrainOnce(batch);
  } catch (...) {
    // This sender's drain ends here, as it would in a task.
    batch.clear();
    more = false;
    LogDrainFailure(std::current_exception());
  }
  drain_depth--;
  // Still more: the drain goes on in a task, which takes it over.
  if (more) OfferBatch::Schedule(std::static_pointer_cast<Sender>(shared_from_this()));
}

void Sender::DrainAll(std::vector<std::shared_ptr<Sender>> due) {
  std::vector<PacketPtr> batch;
  // Round-robin, so a sender whose producer keeps up does not hold back the others.
  while (!due.empty()) {
    for (size_t i = 0; i < due.size();) {
      bool more = false;
      try {
        more = due[i]->DrainOnce(batch);
      } catch (...) {
        // That sender's drain ends here, as it would alone; the others go on.
        batch.clear();
        LogDrainFailure(std::current_exception());
      }
      if (more) {
        i++;
      } else {
        due[i] = std::move(due.back());
        due.pop_back();
      }
    }
  }
}

bool TakeStaged(Sender& sender, std::vector<PacketPtr>& out, std::vector<PacketPtr>& staged) {
  // Until a Take finds the queue empty: only that re-arms the sender's wake-up, and what was
  // taken may all stay behind (a stage keeping part of a frame, a consumer passing pictures
  // over until a key frame), which would leave the writer asleep for good.
  std::vector<PacketPtr> taken;
  for (;;) {
    taken.clear();
    const bool open = sender.Take(taken);
    if (taken.empty()) return open;
    if (!sender.Handler) {
      out.insert(out.end(), taken.begin(), taken.end());
      continue;
    }
    staged.clear();
    for (const auto& p : taken) sender.Handler(p);
    out.insert(out.end(), std::make_move_iterator(staged.begin()),
               std::make_move_iterator(staged.end()));
    staged.clear();
  }
}

}  // namespace vidaro::core
