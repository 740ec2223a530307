#include "relay/pkg/webrtc/shared_chain.h"

#include <algorithm>
#include <map>
#include <tuple>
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

}  // namespace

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
  if (!chain->chain_) return nullptr;
  chains[key] = chain;
  return chain;
}

SharedChain::SharedChain(size_t limit, const Build& build) : limit_(limit) {
  chain_ = build([this](const core::PacketPtr& p) {
    if (making_ != nullptr) making_->push_back(p);
  });
}

size_t SharedChain::kept() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

SharedChain::Reader::Reader(std::shared_ptr<SharedChain> chain) : chain_(std::move(chain)) {
  std::lock_guard lock(chain_->mu_);
  cursor_ = chain_->first_ + chain_->entries_.size();
  chain_->readers_.push_back(this);
}

SharedChain::Reader::~Reader() {
  std::lock_guard lock(chain_->mu_);
  auto& r = chain_->readers_;
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

void SharedChain::Reader::Play(const core::PacketPtr& p, const core::HandlerFunc& out) {
  Made made;
  {
    std::lock_guard lock(chain_->mu_);
    made = chain_->MadeFor(p, cursor_);
  }
  if (!made) return;
  for (const auto& m : *made) out(m);
}

SharedChain::Made SharedChain::MadeFor(const core::PacketPtr& p, uint64_t& cursor) {
  uint64_t at;
  if (auto it = index_.find(p.get()); it != index_.end()) {
    at = it->second;
    if (at < cursor) return nullptr;  // met before: the same packet offered again
  } else {
    auto made = std::make_shared<std::vector<core::PacketPtr>>();
    making_ = made.get();
    chain_(p);
    making_ = nullptr;
    at = first_ + entries_.size();
    entries_.push_back({p, std::move(made)});
    index_.emplace(p.get(), at);
    if (++since_trim_ >= kTrimEvery || entries_.size() > limit_) Trim();
  }
  cursor = at + 1;
  return entries_[at - first_].made;
}

void SharedChain::Trim() {
  since_trim_ = 0;
  uint64_t keep_from = first_ + entries_.size();
  for (const Reader* r : readers_) keep_from = std::min(keep_from, r->cursor_);
  // The newest entry stays until it is handed over (the caller is about to).
  keep_from = std::min(keep_from, first_ + entries_.size() - 1);
  if (entries_.size() > limit_) keep_from = std::max(keep_from, first_ + (entries_.size() - limit_));
  while (first_ < keep_from) {
    index_.erase(entries_.front().in.get());
    entries_.pop_front();
    ++first_;
  }
}

}  // namespace vidaro::webrtc
