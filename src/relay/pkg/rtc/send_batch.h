#ifndef VIDARO_PKG_RTC_SEND_BATCH_H_
#define VIDARO_PKG_RTC_SEND_BATCH_H_

// Batched UDP sends. One system call per RTP packet is most of what serving many viewers
// costs, so while a SendBatch is open on a thread the datagrams the stack sends on its UDP
// paths from that thread (a sender's drain writing one frame, say) are held, and leave
// together when the outermost batch closes: a run of equal-sized datagrams to one destination
// as one UDP GSO send (its last may be shorter), all of them in as few sendmmsg calls as the
// kernel takes. A socket that refuses GSO gets the same datagrams one by one. Nothing waits:
// what a full socket buffer does not take is dropped, as the network would.
//
// TCP and TURN paths are not held (they have their own framing and queues). A batch belongs to
// its thread; close it before anything that waits.

#include <sys/socket.h>

#include <cstdint>
#include <span>

#include "relay/pkg/rtc/address.h"

namespace vidaro::rtc {

class SendBatch {
 public:
  SendBatch();
  ~SendBatch();  // the outermost sends what is held
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;
};

// Holds the datagram for the open batch of this thread (true); false without one, and the
// caller sends it itself.
bool HoldDatagram(int fd, const Address& to, std::span<const uint8_t> bytes);

// The system call batches go out through; tests replace it (a kernel that refuses GSO).
// nullptr restores the kernel's; either way GSO is tried again.
using SendMmsgFn = int (*)(int fd, mmsghdr* msgs, unsigned count, int flags);
void SetSendMmsgForTest(SendMmsgFn fn);

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_SEND_BATCH_H_
