#include "relay/core/node.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <type_traits>
#include <time.h>

#include <array>

#include <boost/asio/io_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/log.h"
#include "relay/core/net.h"

#include "relay/core/id.h"

namespace vidaro::core {

namespace {
std::atomic<uint32_t> id_counter{0};
}

uint32_t NewID() { return id_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

Node::Node(CodecPtr codec)
    : childs_(std::make_shared<const Childs>()), id_(NewID()), codec_(std::move(codec)) {}

void Node::SetChildsLocked(std::shared_ptr<const Childs> next) {
  childs_ = std::move(next);
  childs_version_.store(childs_version_.load(std::memory_order_relaxed) + 1,
                        std::memory_order_release);
}

void Node::AppendChild(const Ptr& child) {
  {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<Childs>(*childs_);
    next->push_back(child);
    SetChildsLocked(std::move(next));
  }
  child->SetParent(shared_from_this());
}

Node::Ptr Node::WithParent(Node& parent) {
  auto self = shared_from_this();
  parent.AppendChild(self);
  return self;
}

void Node::RemoveChild(const Node* child) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(childs_->begin(), childs_->end(),
                         [child](const Ptr& c) { return c.get() == child; });
  if (it == childs_->end()) return;
  auto next = std::make_shared<Childs>(*childs_);
  next->erase(next->begin() + (it - childs_->begin()));
  SetChildsLocked(std::move(next));
}

void Node::InputMany(const PacketPtr* packets, size_t n) {
  for (size_t i = 0; i < n; i++) Input(packets[i]);
}

void Node::InputOwned(PacketPtr* packets, size_t n) { InputMany(packets, n); }

void Node::SetParent(const Ptr& parent) {
  std::lock_guard lock(mu_);
  parent_ = parent;
}

Node::Ptr Node::Parent() const {
  std::lock_guard lock(mu_);
  return parent_.lock();
}

std::shared_ptr<const Node::Childs> Node::GetChilds() const {
  std::lock_guard lock(mu_);
  return childs_;
}

void Node::Close() {
  if (Ptr parent = Parent()) {
    parent->RemoveChild(this);
    if (parent->GetChilds()->empty()) parent->Close();
    return;
  }
  const auto childs = GetChilds();  // held: closing a child replaces the list
  for (const auto& child : *childs) child->Close();
}

void MoveNode(Node& dst, Node& src) {
  std::shared_ptr<const Node::Childs> moved;
  {
    std::lock_guard lock(src.mu_);
    moved = src.childs_;
    src.SetChildsLocked(std::make_shared<const Node::Childs>());
  }
  {
    std::lock_guard lock(dst.mu_);
    dst.SetChildsLocked(moved);
  }
  auto parent = dst.shared_from_this();
  for (const auto& child : *moved) child->SetParent(parent);
}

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

// A counter written only under its sender's lock: no locked read-modify-write needed.
void Add(std::atomic<int64_t>& counter, int64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
}  // namespace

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

Receiver::Receiver(MediaPtr m, CodecPtr codec) : Node(std::move(codec)), media(std::move(m)) {
  Input = [this](const PacketPtr& p) {
    bytes.fetch_add(static_cast<int64_t>(p->Payload.size()), std::memory_order_relaxed);
    packets.fetch_add(1, std::memory_order_relaxed);
    if (current_batch != nullptr) {  // a producer's burst: offered when its batch closes
      current_batch->Stage(*this, p);
      return;
    }
    // A packet alone, offered at once; what drains run here offer joins this batch.
    OfferBatch batch;
    const auto childs = GetChilds();
    for (const auto& child : *childs) child->Input(p);
  };
}

std::vector<int> Receiver::Senders() const {
  return GetChilds()->empty() ? std::vector<int>{} : std::vector<int>{0};
}

nlohmann::ordered_json Receiver::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = id();
  j["codec"] = codec() ? codec()->ToJSON() : nlohmann::ordered_json::object();
  auto childs = GetChilds();
  if (!childs->empty()) {
    auto ids = nlohmann::ordered_json::array();
    for (const auto& c : *childs) ids.push_back(c->id());
    j["childs"] = ids;
  }
  if (auto b = bytes.load(); b != 0) j["bytes"] = b;
  if (auto p = packets.load(); p != 0) j["packets"] = p;
  return j;
}

size_t Sender::QueueCapacity(const Codec& codec) {
  if (codec.IsVideo()) return codec.IsRTP() ? 4096 : 64;
  return 128;
}

size_t Sender::QueueBytes(const Codec& codec) {
  if (codec.IsVideo()) return codec.IsRTP() ? (8u << 20) : (32u << 20);
  return 1u << 20;
}

namespace {

// Whether a NAL unit type starts a picture that decodes on its own (with its parameter sets).
bool KeyNal(int type, bool h265) {
  return h265 ? (type >= 16 && type <= 21) || (type >= 32 && type <= 34)
              : type == 5 || type == 7 || type == 8;
}

int NalType(uint8_t head, bool h265) { return h265 ? (head >> 1) & 0x3F : head & 0x1F; }

// Whether a packet is where a receiver may start again after dropping: the first packet of a
// key frame. Pictures that are whole frames (JPEG) always are.
bool StartsKeyFrame(const Codec& codec, const Packet& p) {
  const bool h264 = codec.Name == "H264", h265 = codec.Name == "H265";
  const auto& b = p.Payload;
  if (!h264 && !h265) {
    if (p.Version == 0 || codec.Name != "JPEG") return true;
    return b.size() >= 4 && b[1] == 0 && b[2] == 0 && b[3] == 0;  // RTP JPEG: offset 0
  }
  if (p.Version == 0) {  // a whole access unit, length-prefixed
    for (size_t i = 0; i + 5 <= b.size();) {
      const size_t len = (size_t{b[i]} << 24) | (size_t{b[i + 1]} << 16) |
                         (size_t{b[i + 2]} << 8) | b[i + 3];
      if (KeyNal(NalType(b[i + 4], h265), h265)) return true;
      if (len == 0 || len > b.size() - i - 4) return false;
      i += 4 + len;
    }
    return false;
  }
  if (b.size() < 3) return false;
  const int type = NalType(b[0], h265);
  if (h264) {
    if (type == 24) return b.size() > 3 && KeyNal(NalType(b[3], false), false);  // STAP-A
    if (type == 28) return (b[1] & 0x80) && KeyNal(b[1] & 0x1F, false);          // FU-A start
    return KeyNal(type, false);
  }
  if (type == 48) return b.size() > 4 && KeyNal(NalType(b[4], true), true);  // AP
  if (type == 49) return (b[2] & 0x80) && KeyNal(b[2] & 0x3F, true);        // FU start
  return KeyNal(type, true);
}

}  // namespace

Sender::Sender(MediaPtr m, CodecPtr codec)
    : Node(std::move(codec)),
      media(std::move(m)),
      video_(this->codec() && this->codec()->IsVideo()),
      max_bytes_(this->codec() ? QueueBytes(*this->codec()) : (1u << 20)),
      capacity_(this->codec() ? QueueCapacity(*this->codec()) : 128) {
  // Small at first: a queue that keeps up touches only a few slots, whatever its bound.
  ring_.resize(std::min<size_t>(capacity_, 16));
  Input = [this](const PacketPtr& p) { Offer(p); };
  Output = [this](const PacketPtr& p) {
    if (Handler) Handler(p);
  };
}

Sender::~Sender() = default;

void Sender::Evict() {
  Entry& e = ring_[head_];
  queued_bytes_ -= e.size;
  Add(drops, 1);
  Add(packets, -1);
  Add(bytes, -static_cast<int64_t>(e.size));
  e.packet.reset();
  head_ = Wrap(head_ + 1);
  count_--;
}

void Sender::Grow() {
  std::vector<Entry> next(std::min(capacity_, ring_.size() * 2));
  for (size_t i = 0; i < count_; i++) next[i] = std::move(ring_[Wrap(head_ + i)]);
  ring_ = std::move(next);
  head_ = 0;
}

void Sender::Offer(const PacketPtr& p) { OfferMany(&p, 1); }

void Sender::InputMany(const PacketPtr* packets, size_t n) { OfferMany(packets, n); }

void Sender::InputOwned(PacketPtr* packets, size_t n) { OfferMany(packets, n); }

template <typename P>
void Sender::OfferMany(P* packets, size_t n) {
  std::shared_ptr<const std::function<void()>> wake;
  std::vector<PacketPtr>* here = nullptr;
  {
    std::lock_guard lock(mu_);
    const bool drain_here = inline_ && OfferBatch::DrainHereAllowed();
    // Into an empty queue whose drain this thread is about to take over, every packet queued
    // now is taken at once below: no packet stays to age, so the offering time is not needed.
    const bool taken_at_once = drain_here && count_ == 0 && !signalled_ && ready_;
    const int64_t now = taken_at_once ? 0 : OfferBatch::NowMs();
    bool woken = false;
    for (size_t i = 0; i < n; i++) {
      if constexpr (std::is_const_v<P>) {
        woken |= OfferLocked(packets[i], now);
      } else {
        woken |= OfferLocked(std::move(packets[i]), now);
      }
    }
    if (!woken) return;
    if (drain_here) {
      // This thread holds the drain now: it takes the packets under the lock it offered them
      // with.
      here = &drain_lists[static_cast<size_t>(drain_depth)];
      TakeLocked(*here);
    } else {
      wake = ready_;
    }
  }
  // Outside the lock, and only when the drain has found the queue empty since the last call.
  if (here != nullptr) {
    DrainHere(*here);
  } else {
    (*wake)();
  }
}

template <typename P>
bool Sender::OfferLocked(P&& p, int64_t now) {
  const size_t size = p->Payload.size();
  if (closed_) {
    Add(drops, 1);
    return false;
  }
  auto full = [&] {
    return count_ == capacity_ || queued_bytes_ + size > max_bytes_ ||
           (count_ > 0 && now - ring_[head_].at_ms > kMaxAgeMs);
  };
  if (video_) {
    // Never part of a frame: once one packet is dropped, the rest of the picture and every
    // picture up to the next key frame go too.
    if (skipping_ && (full() || !StartsKeyFrame(*codec(), *p))) {
      Add(drops, 1);
      return false;
    }
    skipping_ = false;
    if (full()) {
      skipping_ = true;
      Add(drops, 1);
      return false;
    }
  } else {
    while (count_ > 0 && full()) Evict();
    if (size > max_bytes_) {
      Add(drops, 1);
      return false;
    }
  }
  if (count_ == ring_.size()) Grow();
  ring_[Wrap(head_ + count_)] = Entry{std::forward<P>(p), now, size};
  count_++;
  queued_bytes_ += size;
  Add(bytes, static_cast<int64_t>(size));
  Add(packets, 1);
  if (signalled_ || !ready_) return false;
  signalled_ = true;
  return true;
}

bool Sender::Take(std::vector<PacketPtr>& out) {
  std::lock_guard lock(mu_);
  if (count_ == 0) {
    signalled_ = false;
    return !closed_;
  }
  TakeLocked(out);
  return true;
}

void Sender::TakeLocked(std::vector<PacketPtr>& out) {
  for (; count_ > 0; count_--) {
    Entry& e = ring_[head_];
    out.push_back(std::move(e.packet));
    queued_bytes_ -= e.size;
    head_ = Wrap(head_ + 1);
  }
}

size_t Sender::queued_bytes() const {
  std::lock_guard lock(mu_);
  return queued_bytes_;
}

void Sender::HandleRTP(Receiver& receiver) {
  Bind(receiver);
  Start();
}

void Sender::Bind(Receiver& receiver) { receiver.AppendChild(shared_from_this()); }

std::shared_ptr<Sender> Sender::WithParent(Receiver& receiver) {
  Bind(receiver);
  return std::static_pointer_cast<Sender>(shared_from_this());
}

void Sender::Pull(std::function<void()> ready) {
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    if (started_ || pulled_) return;
    pulled_ = true;
    ready_ = std::make_shared<const std::function<void()>>(std::move(ready));
    if (count_ > 0 || closed_) {
      signalled_ = true;
      wake = ready_;
    }
  }
  if (wake) (*wake)();
}

void Sender::Start(Drain drain) {
  std::weak_ptr<Sender> weak = std::static_pointer_cast<Sender>(shared_from_this());
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    if (started_ || pulled_ || closed_) return;
    started_ = true;
    inline_ = drain == Drain::kInline;
    // One drain at a time: a task when packets wait and none runs (and the offering thread
    // does not run it itself).
    if (inline_) {
      ready_ = std::make_shared<const std::function<void()>>([weak] {
        if (auto self = weak.lock()) OfferBatch::Schedule(std::move(self));
      });
    } else {
      ready_ = std::make_shared<const std::function<void()>>([weak] {
        if (auto self = weak.lock()) {
          boost::asio::post(WorkerPool(), [self = std::move(self)]() mutable {
            Sender::DrainAll({std::move(self)});
          });
        }
      });
    }
    if (count_ > 0) {
      signalled_ = true;
      wake = ready_;
    }
  }
  if (wake) (*wake)();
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

void Sender::Wait() {
  std::unique_lock lock(mu_);
  if (!started_) return;
  drained_cv_.wait(lock, [this] { return drained_; });
}

std::string Sender::State() const {
  std::lock_guard lock(mu_);
  if (closed_) return "closed";
  return started_ || pulled_ ? "connected" : "new";
}

void Sender::Close() {
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      if (!signalled_ && started_) {
        // No drain runs and nothing waits (the last Take found the queue empty): over now.
        drained_ = true;
        drained_cv_.notify_all();
      } else if (!signalled_ && ready_) {
        signalled_ = true;
        wake = ready_;
      }
    }
  }
  if (wake) (*wake)();
  Node::Close();
}

nlohmann::ordered_json Sender::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = id();
  j["codec"] = codec() ? codec()->ToJSON() : nlohmann::ordered_json::object();
  if (auto parent = Parent()) j["parent"] = parent->id();
  if (auto b = bytes.load(); b != 0) j["bytes"] = b;
  if (auto p = packets.load(); p != 0) j["packets"] = p;
  if (auto d = drops.load(); d != 0) j["drops"] = d;
  return j;
}

std::shared_ptr<Receiver> NewReceiver(MediaPtr media, CodecPtr codec) {
  return std::make_shared<Receiver>(std::move(media), std::move(codec));
}

std::shared_ptr<Sender> NewSender(MediaPtr media, CodecPtr codec) {
  return std::make_shared<Sender>(std::move(media), std::move(codec));
}

}  // namespace vidaro::core
