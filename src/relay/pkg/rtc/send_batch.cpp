// Batched UDP sends: segmentation offload (GSO) runs, sendmmsg, and what a batch may hold.
#include "relay/pkg/rtc/send_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <numeric>
#include <utility>
#include <vector>

#include "relay/pkg/rtc/mux_internal.h"

#ifndef SOL_UDP
#define SOL_UDP 17
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace vidaro::rtc {
namespace {

constexpr size_t kMaxSegments = 64;         // the kernel's limit for one GSO send
constexpr size_t kMaxGsoBytes = 65000;      // within one IP datagram, IPv4 or IPv6
constexpr size_t kMaxPerCall = 1024;        // sendmmsg takes no more at once (UIO_MAXIOV)
constexpr size_t kMaxHeldBytes = 4u << 20;  // past this a batch sends what it holds first
constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

std::atomic<SendMmsgFn> g_sendmmsg{nullptr};
// Cleared once a socket answers GSO with EIO (its device cannot checksum the segments): from
// then on every datagram goes alone.
std::atomic<bool> g_gso{true};

int CallSendMmsg(int fd, mmsghdr* m, size_t n) {
  const unsigned count = static_cast<unsigned>(std::min(n, kMaxPerCall));
  if (SendMmsgFn fn = g_sendmmsg.load(std::memory_order_relaxed)) return fn(fd, m, count, kFlags);
  return ::sendmmsg(fd, m, count, kFlags);
}

bool GsoRefused(int err) {
  return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

struct Held {
  int fd;
  Address to;
  size_t off;
  size_t len;
};

// One message: datagrams [first, first + count) in send order; segment 0 is no GSO.
struct Run {
  int fd;
  size_t first;
  size_t count;
  uint16_t segment;
};

using Control = std::array<char, CMSG_SPACE(sizeof(uint16_t))>;

struct Pending {
  int depth = 0;
  std::vector<uint8_t> bytes;
  std::vector<Held> held;
  // Flush's own, kept for the thread's next batch.
  std::vector<size_t> order;
  std::vector<size_t> groups;  // each held datagram's destination, by first appearance
  std::vector<iovec> iov;
  std::vector<Run> runs;
  std::vector<mmsghdr> msgs;
  std::vector<sockaddr_storage> names;
  std::vector<Control> controls;
};
thread_local Pending t_pending;

// Each datagram of a message the socket would not take as one GSO send, alone.
void SendAlone(int fd, const mmsghdr& m) {
  std::array<mmsghdr, kMaxSegments> one{};
  const size_t n = std::min<size_t>(m.msg_hdr.msg_iovlen, kMaxSegments);
  for (size_t i = 0; i < n; i++) {
    one[i].msg_hdr.msg_name = m.msg_hdr.msg_name;
    one[i].msg_hdr.msg_namelen = m.msg_hdr.msg_namelen;
    one[i].msg_hdr.msg_iov = &m.msg_hdr.msg_iov[i];
    one[i].msg_hdr.msg_iovlen = 1;
  }
  for (size_t k = 0; k < n;) {
    const int r = CallSendMmsg(fd, &one[k], n - k);
    if (r < 0 && errno == EINTR) continue;
    k += r > 0 ? static_cast<size_t>(r) : 1;  // a failed datagram is lost alone
  }
}

void SendMessages(int fd, mmsghdr* msgs, const Run* runs, size_t count) {
  for (size_t k = 0; k < count;) {
    const int r = CallSendMmsg(fd, &msgs[k], count - k);
    if (r > 0) {
      k += static_cast<size_t>(r);
      continue;
    }
    const int err = r < 0 ? errno : 0;
    if (err == EINTR) continue;
    if (runs[k].segment != 0 && GsoRefused(err)) {
      if (err == EIO) g_gso.store(false, std::memory_order_relaxed);
      SendAlone(fd, msgs[k]);
    }
    k++;  // otherwise (a full buffer, an unreachable destination) this message is lost
  }
}

void Flush(Pending& p) {
  const size_t n = p.held.size();
  if (n == 0) return;
  p.order.resize(n);
  std::iota(p.order.begin(), p.order.end(), size_t{0});
  const Held& first = p.held.front();
  const bool one_destination = std::all_of(p.held.begin(), p.held.end(), [&](const Held& h) {
    return h.fd == first.fd && h.to == first.to;
  });
  if (!one_destination) {
    // Per socket and destination, each in the order it was sent, and the destinations in the
    // order they were first sent to: a session whose route moved within the batch sends what
    // it held for the old route before what it held for the new one.
    p.groups.resize(n);
    std::map<std::pair<int, Address>, size_t> firsts;
    for (size_t i = 0; i < n; i++) {
      p.groups[i] = firsts.try_emplace({p.held[i].fd, p.held[i].to}, firsts.size()).first->second;
    }
    std::stable_sort(p.order.begin(), p.order.end(),
                     [&](size_t a, size_t b) { return p.groups[a] < p.groups[b]; });
  }
  p.iov.resize(n);
  for (size_t i = 0; i < n; i++) {
    const Held& h = p.held[p.order[i]];
    p.iov[i] = {p.bytes.data() + h.off, h.len};
  }
  // Runs of equal sizes to one destination; a shorter datagram ends its run.
  p.runs.clear();
  const bool gso = g_gso.load(std::memory_order_relaxed);
  for (size_t i = 0; i < n;) {
    const Held& h = p.held[p.order[i]];
    size_t j = i + 1;
    if (gso && h.len <= 0xFFFF) {
      size_t total = h.len;
      while (j < n && j - i < kMaxSegments) {
        const Held& x = p.held[p.order[j]];
        if (x.fd != h.fd || x.to != h.to || x.len > h.len || total + x.len > kMaxGsoBytes) break;
        total += x.len;
        j++;
        if (x.len < h.len) break;
      }
    }
    p.runs.push_back({h.fd, i, j - i, j - i > 1 ? static_cast<uint16_t>(h.len) : uint16_t{0}});
    i = j;
  }
  const size_t m = p.runs.size();
  p.msgs.assign(m, mmsghdr{});
  p.names.resize(m);
  p.controls.resize(m);
  for (size_t r = 0; r < m; r++) {
    const Run& run = p.runs[r];
    msghdr& h = p.msgs[r].msg_hdr;
    h.msg_name = &p.names[r];
    h.msg_namelen = ToSockaddr(p.held[p.order[run.first]].to, p.names[r]);
    h.msg_iov = &p.iov[run.first];
    h.msg_iovlen = run.count;
    if (run.segment != 0) {
      h.msg_control = p.controls[r].data();
      h.msg_controllen = p.controls[r].size();
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      std::memcpy(CMSG_DATA(c), &run.segment, sizeof(uint16_t));
    }
  }
  for (size_t a = 0; a < m;) {
    size_t b = a + 1;
    while (b < m && p.runs[b].fd == p.runs[a].fd) b++;
    SendMessages(p.runs[a].fd, &p.msgs[a], &p.runs[a], b - a);
    a = b;
  }
}

void FlushAndClear(Pending& p) noexcept {
  try {
    Flush(p);
  } catch (...) {
    // Out of memory: what was held is lost, as a full buffer would lose it.
  }
  p.held.clear();
  p.bytes.clear();
}

}  // namespace

SendBatch::SendBatch() { t_pending.depth++; }

SendBatch::~SendBatch() {
  if (--t_pending.depth == 0) FlushAndClear(t_pending);
}

bool HoldDatagram(int fd, const Address& to, std::span<const uint8_t> bytes) {
  Pending& p = t_pending;
  if (p.depth == 0) return false;
  if (p.bytes.size() + bytes.size() > kMaxHeldBytes) FlushAndClear(p);
  const size_t off = p.bytes.size();
  p.bytes.insert(p.bytes.end(), bytes.begin(), bytes.end());
  p.held.push_back({fd, to, off, bytes.size()});
  return true;
}

void SetSendMmsgForTest(SendMmsgFn fn) {
  g_sendmmsg.store(fn);
  g_gso.store(true);
}

}  // namespace vidaro::rtc
