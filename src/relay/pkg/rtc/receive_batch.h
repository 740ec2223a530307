#ifndef VIDARO_PKG_RTC_RECEIVE_BATCH_H_
#define VIDARO_PKG_RTC_RECEIVE_BATCH_H_

// Coalesced UDP receives, the other half of SendBatch. With UDP GRO on a socket the kernel
// hands over a run of equal-sized datagrams from one sender in one read, with their size (the
// last may be shorter), and queues and wakes once for the run instead of once per datagram.
// ReadDatagrams reads without waiting and gives each datagram back on its own.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "relay/pkg/rtc/address.h"

namespace vidaro::rtc {

// Room a read needs: the largest run the kernel coalesces.
inline constexpr size_t kReceiveRoom = 65536;
// Reads a socket makes each time it is readable before it lets the thread do other work.
inline constexpr int kReadsPerWake = 64;

// Asks the kernel to coalesce what arrives on the UDP socket; false where it cannot (the
// socket then reads one datagram at a time, as before).
bool EnableReceiveOffload(int fd);

// One read without waiting into `buf` (kReceiveRoom bytes at least). Each datagram it brings
// goes to `fn(from, bytes)`. Gives 0, or the read's errno (EAGAIN: nothing waiting).
template <class Fn>
int ReadDatagrams(int fd, std::span<uint8_t> buf, Fn&& fn);

// What a read brought: its bytes, the datagrams' size (0: one datagram) and their sender.
struct CoalescedRead {
  size_t bytes = 0;
  size_t segment = 0;
  Address from;
};
int ReadCoalesced(int fd, std::span<uint8_t> buf, CoalescedRead& out);

template <class Fn>
int ReadDatagrams(int fd, std::span<uint8_t> buf, Fn&& fn) {
  CoalescedRead r;
  if (int err = ReadCoalesced(fd, buf, r); err != 0) return err;
  const size_t step = r.segment == 0 ? r.bytes : r.segment;
  if (r.bytes == 0) {
    fn(r.from, std::span<const uint8_t>());
    return 0;
  }
  for (size_t at = 0; at < r.bytes; at += step) {
    const size_t n = r.bytes - at < step ? r.bytes - at : step;
    fn(r.from, std::span<const uint8_t>(buf.data() + at, n));
  }
  return 0;
}

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_RECEIVE_BATCH_H_
