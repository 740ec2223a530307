#include "relay/core/node.h"

#include <algorithm>
#include <thread>

#include "relay/core/id.h"

namespace vidaro::core {

namespace {
std::atomic<uint32_t> id_counter{0};
}

uint32_t NewID() { return id_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

Node::Node(CodecPtr codec)
    : childs_(std::make_shared<const Childs>()), id_(NewID()), codec_(std::move(codec)) {}

void Node::AppendChild(const Ptr& child) {
  {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<Childs>(*childs_);
    next->push_back(child);
    childs_ = std::move(next);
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
  childs_ = std::move(next);
}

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
    moved = std::move(src.childs_);
    src.childs_ = std::make_shared<const Node::Childs>();
  }
  {
    std::lock_guard lock(dst.mu_);
    dst.childs_ = moved;
  }
  auto parent = dst.shared_from_this();
  for (const auto& child : *moved) child->SetParent(parent);
}

Receiver::Receiver(MediaPtr m, CodecPtr codec) : Node(std::move(codec)), media(std::move(m)) {
  Input = [this](const PacketPtr& p) {
    bytes.fetch_add(static_cast<int64_t>(p->Payload.size()), std::memory_order_relaxed);
    packets.fetch_add(1, std::memory_order_relaxed);
    auto childs = GetChilds();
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

Sender::Sender(MediaPtr m, CodecPtr codec) : Node(std::move(codec)), media(std::move(m)) {
  ring_.resize(this->codec() ? QueueCapacity(*this->codec()) : 128);
  Input = [this](const PacketPtr& p) { Offer(p); };
  Output = [this](const PacketPtr& p) {
    if (Handler) Handler(p);
  };
}

Sender::~Sender() = default;

void Sender::Offer(const PacketPtr& p) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || count_ == ring_.size()) {
      drops.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ring_[(head_ + count_) % ring_.size()] = p;
    count_++;
    bytes.fetch_add(static_cast<int64_t>(p->Payload.size()), std::memory_order_relaxed);
    packets.fetch_add(1, std::memory_order_relaxed);
    wake = draining_idle_;
    draining_idle_ = false;
  }
  // Woken outside the lock, and only when the drain task sleeps.
  if (wake) cv_.notify_one();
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

void Sender::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_ || closed_) return;
    started_ = true;
  }
  // The task keeps the sender alive until Close lets it drain and end.
  std::thread([self = std::static_pointer_cast<Sender>(shared_from_this())] {
    self->Drain();
  }).detach();
}

void Sender::Drain() {
  std::vector<PacketPtr> batch;
  batch.reserve(ring_.size());
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // A burst keeps coming for a moment: look again a few times before sleeping, which
      // spares the producer a wake-up per packet.
      for (int spin = 0; spin < 16 && count_ == 0 && !closed_; spin++) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
      while (count_ == 0 && !closed_) {
        draining_idle_ = true;
        cv_.wait(lock);
      }
      draining_idle_ = false;
      if (count_ == 0) break;  // closed and drained
      // Take everything queued in one go: one lock per wake-up, not per packet.
      for (; count_ > 0; count_--) {
        batch.push_back(std::move(ring_[head_]));
        head_ = (head_ + 1) % ring_.size();
      }
    }
    for (const auto& p : batch) Output(p);
    batch.clear();
  }
  std::lock_guard lock(mu_);
  drained_ = true;
  drained_cv_.notify_all();
}

void Sender::Wait() {
  std::unique_lock lock(mu_);
  if (!started_) return;
  drained_cv_.wait(lock, [this] { return drained_; });
}

std::string Sender::State() const {
  std::lock_guard lock(mu_);
  if (closed_) return "closed";
  return started_ ? "connected" : "new";
}

void Sender::Close() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      cv_.notify_all();
    }
  }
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
