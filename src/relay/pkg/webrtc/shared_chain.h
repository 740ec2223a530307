// One H.264/H.265 repacketising chain shared by the WebRTC connections that play one track.
#ifndef VIDARO_PKG_WEBRTC_SHARED_CHAIN_H_
#define VIDARO_PKG_WEBRTC_SHARED_CHAIN_H_

// One repacketising chain for every connection that plays the same track. Making a camera's
// H.264 into packets for a browser (gathering each frame, cutting it again) costs as much as
// protecting and sending them, and it comes out the same for every viewer: so each source
// packet goes through the chain once, for whichever connection meets it first, and the others
// are handed what it made. Each connection meets the receiver's packets in the receiver's order,
// at its own pace and with gaps where its queue dropped some, and must get exactly what a chain
// of its own would make of them. The chain keeps state (a frame being gathered), so connections
// share a run of it (a lane) only while they fed it the same packets; one whose packets part
// from its lane's mid-frame gets a lane of its own, brought to its state by running again what
// it met since the last closed frame. After a closed frame (the last packet in ended one and so
// did the last packet out) a chain holds nothing of the past and is where a new one would be:
// there connections meet again on whichever lane has run their next packet. What a lane made is
// kept until its readers have passed it (at most as far back as a sender queue reaches).
// Sequence numbers are the connection's own (its track writes them), so a gap stays invisible.
// A chain that still holds something back after a closed frame (see Holds) is not at rest.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/core/node.h"
#include "relay/core/packet.h"

namespace vidaro::webrtc {

class SharedChain : public std::enable_shared_from_this<SharedChain> {
  struct Lane;

 public:
  // Whether a chain holds something back for the frames to come (an H.264 packetiser keeps
  // the parameter sets that ended an access unit for the next one): one that does is not at
  // rest after a closed frame, since a new chain would make something else of what follows.
  using Holds = std::function<bool()>;
  // Makes the chain that passes what it makes to `out`; it sets `holds` when it can hold
  // something back (left empty: it holds nothing once a frame closed in and out).
  using Build = std::function<core::HandlerFunc(core::HandlerFunc out, Holds& holds)>;

  // The chain of `kind` (a name for what it makes) for `receiver`'s packets, made by `build`
  // the first time; null when `build` makes none. `build` is kept and called again for each new
  // lane, so it must own what it uses.
  static std::shared_ptr<SharedChain> For(const core::Receiver& receiver, const std::string& kind,
                                          const Build& build);

  // One connection's place in the chain, made before its sender is bound to the receiver (what
  // the chain makes from then on is kept for it). Play is called by one drain at a time.
  class Reader {
   public:
    explicit Reader(std::shared_ptr<SharedChain> chain);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // Hands what `p` made to `out`, in order (nothing for the packet met just before, again).
    void Play(const core::PacketPtr& p, const core::HandlerFunc& out);

   private:
    friend class SharedChain;
    std::shared_ptr<SharedChain> chain_;
    // Under the chain's lock. The reader's chain is where `lane_`'s is after entry cursor_ - 1.
    Lane* lane_ = nullptr;
    uint64_t cursor_ = 0;
    uint64_t joined_ = 0;  // entries from here to cursor_ are the reader's own
    uint64_t base_ = 0;    // where its chain last stood at a closed frame (run again from there)
    bool at_rest_ = true;  // its chain stands at a closed frame, or has met nothing yet
    bool fresh_ = true;    // has met nothing: on `lane_` only to keep what it may meet
    core::PacketPtr last_;
  };

  // Entries kept at most per lane: as far back as a sender's queue can hold packets.
  size_t limit() const { return limit_; }
  size_t kept() const;   // for tests: entries kept on all lanes
  size_t lanes() const;  // for tests

  SharedChain(size_t limit, const Build& build);
  ~SharedChain();

 private:
  using Made = std::shared_ptr<const std::vector<core::PacketPtr>>;
  Made MadeFor(Reader& r, const core::PacketPtr& p);  // under mu_
  Lane* NewLane();                                    // under mu_
  // Runs `p` through the lane's chain and appends the entry.
  void Run(Lane& lane, const core::PacketPtr& p);   // under mu_
  void MoveTo(Reader& r, Lane* lane, uint64_t at);  // under mu_
  void Trim(Lane& lane);                            // under mu_

  const size_t limit_;
  const Build build_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<Reader*> readers_;
  uint64_t next_lane_id_ = 1;
};

}  // namespace vidaro::webrtc

#endif  // VIDARO_PKG_WEBRTC_SHARED_CHAIN_H_
