// The packet tree: nodes and their children, receivers, and the senders' bounded queues.
//
// Threads: a receiver's offers run on its producer's thread (a reader task on an I/O thread,
// or a producer's own thread that reads a pipe); the queue's packets are taken by one drain at
// a time, on the thread offer_batch.cpp describes. Tree changes (attach, leave, move) come from
// any thread. Locks: each node's mu_ guards its children, parent link and (a sender's) queue;
// at most one of them is held at a time, never two nested, and none while a handler, a wake-up
// or a child's Input runs.

#include "relay/core/node.h"

#include <algorithm>
#include <iterator>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "relay/core/id.h"
#include "relay/core/net.h"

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

// A counter written only under its sender's lock: no locked read-modify-write needed.
void Add(std::atomic<int64_t>& counter, int64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
}  // namespace

Receiver::Receiver(MediaPtr m, CodecPtr codec) : Node(std::move(codec)), media(std::move(m)) {
  Input = [this](const PacketPtr& p) {
    bytes.fetch_add(static_cast<int64_t>(p->Payload.size()), std::memory_order_relaxed);
    packets.fetch_add(1, std::memory_order_relaxed);
    OfferBatch::Offer(*this, p);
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
  Add(drops, 1);  // packets and bytes keep it: they count what was accepted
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
      here = &OfferBatch::DrainList();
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
