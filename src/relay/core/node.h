#ifndef VIDARO_CORE_NODE_H_
#define VIDARO_CORE_NODE_H_

// The packet tree: receivers, the senders' bounded queues and the offer batch.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/core/codec.h"
#include "relay/core/media.h"
#include "relay/core/packet.h"

namespace vidaro::core {

// A node of the packet tree. The tree owns downward (a receiver holds its senders); the parent
// link is weak.
class Node : public std::enable_shared_from_this<Node> {
 public:
  using Ptr = std::shared_ptr<Node>;
  using Childs = std::vector<Ptr>;

  explicit Node(CodecPtr codec);
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  uint32_t id() const { return id_; }
  const CodecPtr& codec() const { return codec_; }

  void AppendChild(const Ptr& child);
  // Hangs this node under `parent`; returns it.
  Ptr WithParent(Node& parent);
  // Removes the first occurrence; the child's parent link stays.
  void RemoveChild(const Node* child);
  // With a parent: leaves it (closing it when it has no children left); without: closes every
  // child.
  virtual void Close();

  Ptr Parent() const;
  std::shared_ptr<const Childs> GetChilds() const;

  HandlerFunc Input;   // accepts a packet into the node
  // Accepts packets in order, as Input one by one; a sender queues them under one lock.
  virtual void InputMany(const PacketPtr* packets, size_t n);
  // As InputMany, the packets being the caller's to give up: a sender keeps them without
  // taking another reference.
  virtual void InputOwned(PacketPtr* packets, size_t n);
  HandlerFunc Output;  // passes a packet on

 protected:
  friend void MoveNode(Node& dst, Node& src);
  friend class OfferBatch;
  void SetParent(const Ptr& parent);

  // Under mu_: replaces the children and counts the change.
  void SetChildsLocked(std::shared_ptr<const Childs> next);

  mutable std::mutex mu_;
  // Copy-on-write, so delivery takes one snapshot per packet.
  std::shared_ptr<const Childs> childs_;
  // Counts the changes of childs_ (written under mu_), so that the bursts of a thread keep one
  // snapshot without locking again for every packet or burst while the children stay as they
  // were.
  std::atomic<uint64_t> childs_version_{0};
  std::weak_ptr<Node> parent_;  // under mu_

 private:
  const uint32_t id_;
  const CodecPtr codec_;
};

// Moves every child of src under dst (replacing dst's children).
void MoveNode(Node& dst, Node& src);

// The producer side of a track; its children are senders.
class Receiver : public Node {
 public:
  Receiver(MediaPtr media, CodecPtr codec);

  void WriteRTP(const PacketPtr& p) { Input(p); }
  // Moves all children of this receiver to `next`.
  void Replace(Receiver& next) { MoveNode(next, *this); }
  // Non-empty exactly when a sender is attached (callers use only the length).
  std::vector<int> Senders() const;
  nlohmann::ordered_json ToJSON() const;

  const MediaPtr media;
  uint8_t track = 0;  // the owning connection's own channel number
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> packets{0};
};

// The consumer side of a track: a queue bounded by count, bytes and age. The producer only
// offers (never waits); when the queue is full, video drops until the next key frame and audio
// drops the oldest. One drain at a time takes the packets: either the consumer's own writer
// (Pull and Take) or, after Start, a drain that hands each packet to Handler.
class Sender : public Node {
 public:
  // Where a started sender's Handler runs.
  enum class Drain {
    // The handler never blocks. A drain due when an offer batch closes runs right there on the
    // offering thread, for a few rounds at most (then the rest goes to a task on the I/O pool),
    // so the burst goes out without a hand-over between threads. It must not take a lock that
    // an offering producer may hold.
    kInline,
    // The handler may block (a pipe write): drained by a task on the worker pool, never on the
    // offering thread or an I/O thread.
    kWorkers,
  };

  Sender(MediaPtr media, CodecPtr codec);
  ~Sender() override;

  static size_t QueueCapacity(const Codec& codec);
  static size_t QueueBytes(const Codec& codec);
  static constexpr int64_t kMaxAgeMs = 3000;  // older queued packets count as a full queue

  // Attaches to the receiver and starts draining into Handler (Drain::kInline).
  void HandleRTP(Receiver& receiver);
  // Attaches without starting.
  void Bind(Receiver& receiver);
  std::shared_ptr<Sender> WithParent(Receiver& receiver);
  // Drains into Handler, one drain at a time, in order.
  void Start(Drain drain = Drain::kInline);
  // The consumer's writer drains: `ready` runs (on the offering thread; it must not block)
  // whenever packets wait and the last Take found none, and once when the sender closes.
  // Packets queued before Pull are kept for the first Take.
  void Pull(std::function<void()> ready);
  // Moves what is queued to `out`; with nothing queued, re-arms `ready`. False once the sender
  // is closed and empty.
  bool Take(std::vector<PacketPtr>& out);
  // Blocks until a Start drain has ended after Close; at once when never started. Not from
  // Handler or an I/O thread.
  void Wait();
  // "new", "connected" or "closed".
  std::string State() const;
  void Close() override;
  size_t queued_bytes() const;
  nlohmann::ordered_json ToJSON() const;

  const MediaPtr media;
  HandlerFunc Handler;  // set by the consumer before Start
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> packets{0};
  std::atomic<int64_t> drops{0};

 private:
  struct Entry {
    PacketPtr packet;
    int64_t at_ms = 0;
    size_t size = 0;  // the payload's, kept here so the queue need not touch the packet
  };
  friend class OfferBatch;
  void InputMany(const PacketPtr* packets, size_t n) override;
  void InputOwned(PacketPtr* packets, size_t n) override;
  void Offer(const PacketPtr& p);
  // Queues `packets` in order, moved when P is not const; wakes or drains as they make due.
  template <typename P>
  void OfferMany(P* packets, size_t n);
  // Under mu_: queues or drops `p`; true when `ready` is to be called.
  template <typename P>
  bool OfferLocked(P&& p, int64_t now);
  // Under mu_: moves what is queued to `out`.
  void TakeLocked(std::vector<PacketPtr>& out);
  // One round of a Start drain: hands what is queued to Output. False once the queue was found
  // empty (the wake is re-armed) or the sender is over.
  bool DrainOnce(std::vector<PacketPtr>& batch);
  // The drain an offer on this thread made due, `batch` being what it took: a few rounds here,
  // then, while packets keep coming from elsewhere, a task.
  void DrainHere(std::vector<PacketPtr>& batch);
  // Runs the drains of `due` round-robin on the calling thread until each has found its queue
  // empty. A handler that throws ends its own sender's drain (logged); the others go on.
  static void DrainAll(std::vector<std::shared_ptr<Sender>> due);
  void Evict();  // under mu_: drops the oldest
  void Grow();   // under mu_: doubles the ring, up to capacity_
  // A slot index below twice the ring's size, wrapped (no division on the packet path).
  size_t Wrap(size_t i) const { return i >= ring_.size() ? i - ring_.size() : i; }

  const bool video_;
  const size_t max_bytes_;
  std::condition_variable drained_cv_;  // Wait waits here
  const size_t capacity_;
  std::vector<Entry> ring_;  // grows up to capacity_ slots, under mu_
  size_t head_ = 0, count_ = 0, queued_bytes_ = 0;
  std::shared_ptr<const std::function<void()>> ready_;  // under mu_
  bool signalled_ = false;  // ready was called and no Take has found the queue empty since
  bool skipping_ = false;   // video: dropping until a key frame
  bool started_ = false, pulled_ = false, closed_ = false, drained_ = false;
  bool inline_ = false;     // started with Drain::kInline
};

// While one is open on a thread, what receivers are offered on that thread is kept and handed
// to their senders when the outermost one closes: the burst to each sender at once (one lock
// per sender and burst, not per packet). A drain that this makes due runs right there for a
// started sender (Drain::kInline), its handler's own offers joining the batch; the drain tasks
// still due (a pulled sender's wake is its own) are posted together, a group of senders per
// task. A receiver opens one around each packet; a producer may open one around a burst it has
// read (one socket read), which lets the drains take the burst at once. Neither the packets nor
// the wake are put off past the scope. It belongs to its thread: never hold one across a
// co_await.
class OfferBatch {
 public:
  OfferBatch();
  ~OfferBatch();
  OfferBatch(const OfferBatch&) = delete;
  OfferBatch& operator=(const OfferBatch&) = delete;

 private:
  friend class Sender;
  friend class Receiver;
  // Offers `p` from `from` to its children: kept in the thread's open batch, else offered at
  // once in a batch of its own.
  static void Offer(Receiver& from, const PacketPtr& p);
  // Keeps `p`, offered by `from` to its children, until the batch closes.
  void Stage(Receiver& from, const PacketPtr& p);
  // Hands what is staged to the children; their offers may stage more, which it hands on too.
  void Flush();
  // Queues the drain of `sender` in the open batch, or posts it at once without one.
  static void Schedule(std::shared_ptr<Sender> sender);
  static void Post(std::vector<std::shared_ptr<Sender>>& due);
  // Whether a drain made due on this thread may run here now: not too deep in drains that
  // offered again.
  static bool DrainHereAllowed();

  // The offering time of every packet in the batch, read once (0: not read yet).
  static int64_t NowMs();
  // Where a drain run here at this thread's nesting level keeps the packets it took (the list
  // keeps its room from drain to drain).
  static std::vector<PacketPtr>& DrainList();

  OfferBatch* const outer_;
  std::vector<std::shared_ptr<Sender>> due_;
  int64_t now_ms_ = 0;
  int rounds_ = 0;  // Flush rounds so far: offers made by drains that ran in the batch
};

// Takes what a pulled sender holds into `out` until it is found empty, through its Handler when
// it has one: a conversion stage (depacketiser, encoder) whose last step appends to `staged`.
// Called by the sender's one drain, so the stage runs on one thread at a time.
bool TakeStaged(Sender& sender, std::vector<PacketPtr>& out, std::vector<PacketPtr>& staged);

std::shared_ptr<Receiver> NewReceiver(MediaPtr media, CodecPtr codec);
std::shared_ptr<Sender> NewSender(MediaPtr media, CodecPtr codec);

}  // namespace vidaro::core

#endif  // VIDARO_CORE_NODE_H_
