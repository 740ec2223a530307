// The shared chain's lanes: who runs which packet, where readers part and meet again.
#include "relay/pkg/webrtc/shared_chain.h"

#include <algorithm>
#include <deque>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace vidaro::webrtc {
namespace {

struct Key {
  uint32_t receiver;
  std::string kind;
  bool operator<(const Key& o) const { return std::tie(receiver, kind) < std::tie(o.receiver, o.kind); }
};

std::mutex g_mu;
std::map<Key, std::weak_ptr<SharedChain>>& Chains() {
  static auto* chains = new std::map<Key, std::weak_ptr<SharedChain>>();
  return *chains;
}

// Entries made between two looks at where the readers are.
constexpr size_t kTrimEvery = 32;

bool ClosesFrame(const core::Packet& p) { return p.Version == 0 || p.Marker; }

}  // namespace

// One run of the chain and what it made, entry by entry.
struct SharedChain::Lane {
  struct Entry {
    core::PacketPtr in;  // kept so that its address names no other packet meanwhile
    Made made;
    bool from_rest;   // run by a chain that stood at a closed frame
    bool rest_after;  // the chain stood at a closed frame after it
  };
  uint64_t end() const { return first + entries.size(); }

  uint64_t id = 0;
  core::HandlerFunc chain;
  Holds holds;  // set by the chain's build when it can hold something back
  std::vector<core::PacketPtr>* making = nullptr;  // while chain runs
  std::deque<Entry> entries;
  uint64_t first = 0;                                       // the index of entries.front()
  std::unordered_map<const core::Packet*, uint64_t> index;  // the latest entry of a packet
  bool at_rest = true;                                      // after the last entry, or new
  size_t readers = 0;
  size_t since_trim = 0;
  // A lane that parted from `parent` at its entry `fork_at`: its first `fork_len` entries are
  // the parent's run again, then the packet it parted with.
  uint64_t parent = 0, fork_at = 0;
  size_t fork_len = 0;
};

std::shared_ptr<SharedChain> SharedChain::For(const core::Receiver& receiver,
                                              const std::string& kind, const Build& build) {
  std::lock_guard lock(g_mu);
  auto& chains = Chains();
  for (auto it = chains.begin(); it != chains.end();) {
    it = it->second.expired() ? chains.erase(it) : std::next(it);
  }
  const Key key{receiver.id(), kind};
  if (auto it = chains.find(key); it != chains.end()) {
    if (auto chain = it->second.lock()) return chain;
  }
  // A sender queue holds at most this many of the receiver's packets (video over RTP the most).
  core::Codec rtp_video;
  rtp_video.Name = "H264";
  rtp_video.ClockRate = 90000;
  rtp_video.PayloadType = 96;
  size_t limit = core::Sender::QueueCapacity(rtp_video);
  if (receiver.codec()) limit = std::max(limit, core::Sender::QueueCapacity(*receiver.codec()));
  limit += kTrimEvery;
  auto chain = std::make_shared<SharedChain>(limit, build);
  if (chain->lanes() == 0) return nullptr;
  chains[key] = chain;
  return chain;
}

SharedChain::SharedChain(size_t limit, const Build& build) : limit_(limit), build_(build) {
  std::lock_guard lock(mu_);
  NewLane();
}

SharedChain::~SharedChain() = default;

size_t SharedChain::kept() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& l : lanes_) n += l->entries.size();
  return n;
}

size_t SharedChain::lanes() const {
  std::lock_guard lock(mu_);
  return lanes_.size();
}

SharedChain::Reader::Reader(std::shared_ptr<SharedChain> chain) : chain_(std::move(chain)) {
  std::lock_guard lock(chain_->mu_);
  chain_->readers_.push_back(this);
  Lane* lane = chain_->lanes_.empty() ? chain_->NewLane() : chain_->lanes_.front().get();
  if (lane != nullptr) chain_->MoveTo(*this, lane, lane->end());
}

SharedChain::Reader::~Reader() {
  std::lock_guard lock(chain_->mu_);
  chain_->MoveTo(*this, nullptr, 0);
  auto& r = chain_->readers_;
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

void SharedChain::Reader::Play(const core::PacketPtr& p, const core::HandlerFunc& out) {
  Made made;
  {
    std::lock_guard lock(chain_->mu_);
    made = chain_->MadeFor(*this, p);
  }
  if (!made) return;
  for (const auto& m : *made) out(m);
}

SharedChain::Lane* SharedChain::NewLane() {
  auto lane = std::make_unique<Lane>();
  Lane* l = lane.get();
  l->id = next_lane_id_++;
  l->chain = build_(
      [l](const core::PacketPtr& p) {
        if (l->making != nullptr) l->making->push_back(p);
      },
      l->holds);
  if (!l->chain) return nullptr;
  lanes_.push_back(std::move(lane));
  return l;
}

void SharedChain::Run(Lane& lane, const core::PacketPtr& p) {
  auto made = std::make_shared<std::vector<core::PacketPtr>>();
  const bool from_rest = lane.at_rest;
  lane.making = made.get();
  lane.chain(p);
  lane.making = nullptr;
  lane.at_rest = ClosesFrame(*p) && !made->empty() && ClosesFrame(*made->back()) &&
                 !(lane.holds && lane.holds());
  lane.index[p.get()] = lane.end();
  lane.entries.push_back({p, std::move(made), from_rest, lane.at_rest});
}

void SharedChain::MoveTo(Reader& r, Lane* lane, uint64_t at) {
  Lane* from = r.lane_;
  r.lane_ = lane;
  r.cursor_ = r.joined_ = r.base_ = at;
  if (lane != nullptr) ++lane->readers;
  if (from == nullptr || from == lane) {
    if (from != nullptr) --from->readers;
    return;
  }
  if (--from->readers == 0) {
    // No one plays it any more: its chain would only go on costing memory.
    std::erase_if(lanes_, [from](const auto& l) { return l.get() == from; });
  }
}

SharedChain::Made SharedChain::MadeFor(Reader& r, const core::PacketPtr& p) {
  if (p == r.last_) return nullptr;  // the same packet offered again
  Lane* lane = r.fresh_ ? nullptr : r.lane_;
  if (lane != nullptr) {
    if (auto it = lane->index.find(p.get());
        it != lane->index.end() && it->second >= r.joined_ && it->second < r.cursor_) {
      return nullptr;  // met before
    }
  }
  uint64_t at = 0;  // the entry that holds what p made for this reader
  // The reader's chain would make of p what this lane's did at entry i.
  auto found = [&](Lane* l, uint64_t i) {
    if (l != r.lane_) {
      MoveTo(r, l, i);
    } else if (r.cursor_ != i) {
      r.joined_ = r.base_ = i;  // a jump within the lane: only a closed frame allows one
    }
    lane = l;
    at = i;
    return true;
  };
  auto rest_entry = [&](Lane* l) -> bool {
    auto it = l->index.find(p.get());
    if (it == l->index.end() || it->second < l->first) return false;
    const Lane::Entry& e = l->entries[it->second - l->first];
    return e.from_rest && found(l, it->second);
  };

  bool done = false;
  if (lane != nullptr && r.cursor_ < lane->end() && r.cursor_ >= lane->first &&
      lane->entries[r.cursor_ - lane->first].in == p) {
    done = found(lane, r.cursor_);  // on with its lane
  }
  if (!done && r.at_rest_) {
    // At a closed frame every chain is alike: any lane that ran p from one will do.
    if (lane != nullptr) done = rest_entry(lane);
    for (size_t i = 0; !done && i < lanes_.size(); i++) {
      if (lanes_[i].get() != lane) done = rest_entry(lanes_[i].get());
    }
  }
  if (!done && lane != nullptr && r.cursor_ == lane->end()) {
    Run(*lane, p);  // the first to meet p here
    done = found(lane, lane->end() - 1);
  }
  if (!done && r.at_rest_) {
    Lane* fresh = nullptr;
    for (const auto& l : lanes_) {
      if (l->at_rest) fresh = l.get();
    }
    if (fresh == nullptr) fresh = NewLane();
    if (fresh == nullptr) return nullptr;
    MoveTo(r, fresh, fresh->end());
    Run(*fresh, p);
    done = found(fresh, fresh->end() - 1);
  }
  if (!done) {
    // Parted from its lane within a frame: a lane of its own (or of another reader that parted
    // at the same place, the same way), brought to its state by running again what it met
    // since its chain last stood at a closed frame.
    Lane* parent = lane;
    Lane* fork = nullptr;
    for (const auto& l : lanes_) {
      if (l->parent == parent->id && l->fork_at == r.cursor_ && l->first == 0 &&
          l->entries.size() > l->fork_len && l->entries[l->fork_len].in == p) {
        fork = l.get();
      }
    }
    if (fork == nullptr) {
      std::vector<core::PacketPtr> again;
      for (uint64_t i = std::max(r.base_, parent->first); i < r.cursor_; i++) {
        again.push_back(parent->entries[i - parent->first].in);
      }
      fork = NewLane();
      if (fork == nullptr) return nullptr;
      fork->parent = parent->id;
      fork->fork_at = r.cursor_;
      fork->fork_len = again.size();
      for (const auto& q : again) Run(*fork, q);
      Run(*fork, p);
    }
    MoveTo(r, fork, fork->fork_len);
    r.base_ = 0;  // the fork began where the reader's frame did
    lane = fork;
    at = fork->fork_len;
  }

  r.cursor_ = at + 1;
  r.last_ = p;
  r.fresh_ = false;
  const Lane::Entry& e = lane->entries[at - lane->first];
  r.at_rest_ = e.rest_after;
  if (r.at_rest_) r.base_ = r.cursor_;
  Made made = e.made;
  if (++lane->since_trim >= kTrimEvery || lane->entries.size() > limit_) Trim(*lane);
  return made;
}

void SharedChain::Trim(Lane& lane) {
  lane.since_trim = 0;
  uint64_t keep_from = lane.end();
  for (const Reader* r : readers_) {
    if (r->lane_ == &lane) keep_from = std::min(keep_from, r->base_);
  }
  if (lane.entries.size() > limit_) keep_from = std::max(keep_from, lane.end() - limit_);
  while (lane.first < keep_from) {
    auto it = lane.index.find(lane.entries.front().in.get());
    if (it != lane.index.end() && it->second == lane.first) lane.index.erase(it);
    lane.entries.pop_front();
    ++lane.first;
  }
}

}  // namespace vidaro::webrtc
