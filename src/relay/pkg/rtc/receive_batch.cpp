// UDP receive offload (GRO) on a socket, and one read of a coalesced run of datagrams.
#include "relay/pkg/rtc/receive_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "relay/pkg/rtc/mux_internal.h"

#ifndef SOL_UDP
#define SOL_UDP 17
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace vidaro::rtc {

bool EnableReceiveOffload(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

int ReadCoalesced(int fd, std::span<uint8_t> buf, CoalescedRead& out) {
  sockaddr_storage from{};
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  out.bytes = static_cast<size_t>(n);
  out.segment = 0;
  // A datagram larger than the room is cut short: it is not one we could use.
  if ((msg.msg_flags & MSG_TRUNC) != 0) return EMSGSIZE;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0 && static_cast<size_t>(size) < out.bytes) out.segment = static_cast<size_t>(size);
    }
  }
  out.from = FromSockaddr(reinterpret_cast<const sockaddr*>(&from));
  return 0;
}

}  // namespace vidaro::rtc
