#ifndef VIDARO_PKG_WEBRTC_SHARED_CHAIN_H_
#define VIDARO_PKG_WEBRTC_SHARED_CHAIN_H_

// One repacketising chain for every connection that plays the same track. Making a camera's
// H.264 into packets for a browser (gathering each frame, cutting it again) costs as much as
// protecting and sending them, and it comes out the same for every viewer: so each source
// packet goes through the chain once, for whichever connection meets it first, and the others
// are handed what it made. Each connection meets the receiver's packets in the receiver's order,
// at its own pace and with gaps where its queue dropped some; what the chain made is kept
// until every reader has passed it (at most as far back as a sender queue reaches). Sequence
// numbers are the connection's own (its track writes them), so a gap stays invisible.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/core/node.h"
#include "relay/core/packet.h"

namespace vidaro::webrtc {

class SharedChain : public std::enable_shared_from_this<SharedChain> {
 public:
  // Makes the chain that passes what it makes to `out`.
  using Build = std::function<core::HandlerFunc(core::HandlerFunc out)>;

  // The chain of `kind` (a name for what it makes) for `receiver`'s packets, made by `build`
  // the first time; null when `build` makes none.
  static std::shared_ptr<SharedChain> For(const core::Receiver& receiver, const std::string& kind,
                                          const Build& build);

  // One connection's place in the chain, made before its sender is bound to the receiver: it
  // meets only packets offered after it was made. Play is called by one drain at a time.
  class Reader {
   public:
    explicit Reader(std::shared_ptr<SharedChain> chain);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // Hands what `p` made to `out`, in order (nothing for a packet met before).
    void Play(const core::PacketPtr& p, const core::HandlerFunc& out);

   private:
    friend class SharedChain;
    std::shared_ptr<SharedChain> chain_;
    uint64_t cursor_ = 0;  // the last entry handed over, plus one; under the chain's lock
  };

  // Entries kept at most: as far back as a sender's queue can hold packets.
  size_t limit() const { return limit_; }
  size_t kept() const;  // for tests

  SharedChain(size_t limit, const Build& build);

 private:
  using Made = std::shared_ptr<const std::vector<core::PacketPtr>>;
  struct Entry {
    core::PacketPtr in;  // kept so that its address names no other packet meanwhile
    Made made;
  };
  Made MadeFor(const core::PacketPtr& p, uint64_t& cursor);  // under mu_
  void Trim();                                               // under mu_

  const size_t limit_;
  mutable std::mutex mu_;
  core::HandlerFunc chain_;
  std::vector<core::PacketPtr>* making_ = nullptr;  // while chain_ runs
  std::deque<Entry> entries_;
  uint64_t first_ = 0;  // the index of entries_.front()
  std::unordered_map<const core::Packet*, uint64_t> index_;
  std::vector<Reader*> readers_;
  size_t since_trim_ = 0;
};

}  // namespace vidaro::webrtc

#endif  // VIDARO_PKG_WEBRTC_SHARED_CHAIN_H_
