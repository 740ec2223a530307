// Batched UDP sends against a loopback socket: every datagram arrives whole and in order,
// through the kernel's GSO and through the fall-back when a socket refuses it; and coalesced
// receives, which give the same datagrams back one by one.
#include "relay/pkg/rtc/send_batch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "relay/pkg/rtc/receive_batch.h"

namespace vidaro::rtc {
namespace {

struct Socket {
  Socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so bind picks a free one and getsockname writes it back into `a`; only
    // then can `address` name where this socket listens.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    address = *Address::Parse("127.0.0.1", ntohs(a.sin_port));
    // 4194304 bytes asked for: a whole frame, up to 70 * 1216 + 300 = 85420 bytes, waits in the
    // queue before the first read, and UDP drops what does not fit.
    const int buf = 4 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    const timeval wait{5, 0};  // bound on each read
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Socket() { ::close(fd); }
  // Gives an empty vector on a timeout or an error, so a lost datagram shows as a mismatch and not
  // as a hang. The buffer is larger than a UDP payload can be, so recv cuts nothing off.
  std::vector<uint8_t> Read() const {
    std::vector<uint8_t> b(65536);
    const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
  int fd = -1;
  Address address;
};

// Datagram i of a frame: its own index and fill, so a swap or a cut shows.
std::vector<uint8_t> Datagram(size_t i, size_t size) {
  // The fill wraps at 256 and differs between neighbours (i = 2 gives 15, i = 3 gives 22). The
  // index then goes over the first two bytes, low byte first, so `size` must be at least 2.
  std::vector<uint8_t> d(size, static_cast<uint8_t>(i * 7 + 1));
  d[0] = static_cast<uint8_t>(i);
  d[1] = static_cast<uint8_t>(i >> 8);
  return d;
}

std::vector<std::vector<uint8_t>> Frame(std::vector<size_t> sizes) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < sizes.size(); i++) out.push_back(Datagram(i, sizes[i]));
  return out;
}

// Sizes(3, 1216, {500}) gives 1216, 1216, 1216, 500.
std::vector<size_t> Sizes(size_t n, size_t size, std::vector<size_t> tail = {}) {
  std::vector<size_t> s(n, size);
  s.insert(s.end(), tail.begin(), tail.end());
  return s;
}

// Datagrams must come in the order of `frame`. The ASSERT leaves only this helper at the first
// mismatch; the calling test goes on.
void ExpectReceived(const Socket& s, const std::vector<std::vector<uint8_t>>& frame) {
  for (size_t i = 0; i < frame.size(); i++) {
    const auto got = s.Read();
    ASSERT_EQ(got, frame[i]) << "datagram " << i << " of " << frame.size();
  }
}

// Sends GSO messages as the kernel would not: refused with `refusal`; the messages before
// the first such one go through.
int g_refusal = 0;
// Counts refused calls, which shows that the batch did try GSO before it fell back.
int g_refused = 0;
int RefuseGso(int fd, mmsghdr* msgs, unsigned count, int flags) {
  unsigned plain = 0;
  while (plain < count && msgs[plain].msg_hdr.msg_controllen == 0) plain++;
  // A message counts as GSO when it carries control data. With two plain messages before a GSO
  // one, this call sends the two and reports them as a partial send; the sender has to come back
  // with the rest, which then starts with the GSO message and is refused here.
  if (plain == 0) {
    const cmsghdr* c = CMSG_FIRSTHDR(&msgs[0].msg_hdr);
    EXPECT_TRUE(c != nullptr && c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT);
    g_refused++;
    errno = g_refusal;
    return -1;
  }
  return ::sendmmsg(fd, msgs, plain, flags);
}

// The frames that the whole-frame tests share. The fourth holds 70 * 1216 = 85120 bytes of equal
// packets, more than the 65535 bytes an IP packet can have, so it has to be split over several
// sends.
const std::vector<std::vector<size_t>> kFrames = {
    Sizes(10, 1216, {500}),  // one frame: equal packets, a short last one
    Sizes(3, 1216),
    {700},
    Sizes(70, 1216, {300}),                 // more than one GSO send can carry
    {1216, 1216, 800, 1216, 90, 90, 1300},  // sizes that change, longer after shorter
};

TEST(SendBatch, FramesArriveWholeAndInOrder) {
  Socket rx;
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  for (const auto& sizes : kFrames) {
    const auto frame = Frame(sizes);
    {
      // Sending happens when the outermost batch is destroyed, so the block must close before
      // ExpectReceived reads. `inner` is destroyed first, while `batch` still holds the datagrams.
      SendBatch batch;
      SendBatch inner;  // nested: only the outermost sends
      for (const auto& d : frame) ASSERT_TRUE(HoldDatagram(tx, rx.address, d));
    }
    ExpectReceived(rx, frame);
  }
  ::close(tx);
}

TEST(SendBatch, WithoutBatchTheCallerSends) {
  // False tells the caller that nothing was held and that the sending is left to it.
  EXPECT_FALSE(HoldDatagram(0, Address{}, Datagram(0, 10)));
}

TEST(SendBatch, DestinationsKeepTheirOwnOrder) {
  Socket a, b;
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  const auto fa = Frame(Sizes(20, 1216, {400}));
  const auto fb = Frame(Sizes(15, 1100, {20}));
  {
    SendBatch batch;
    // Interleaves 21 datagrams for `a` with 16 for `b`, so the batch has to tell destinations
    // apart. Order is checked per socket only, not between the two.
    for (size_t i = 0; i < std::max(fa.size(), fb.size()); i++) {
      if (i < fa.size()) HoldDatagram(tx, a.address, fa[i]);
      if (i < fb.size()) HoldDatagram(tx, b.address, fb[i]);
    }
  }
  ExpectReceived(a, fa);
  ExpectReceived(b, fb);
  ::close(tx);
}

// The destination of each message the batch sends, in order.
std::vector<uint16_t> g_sent_to;
int RecordDestinations(int fd, mmsghdr* msgs, unsigned count, int flags) {
  for (unsigned i = 0; i < count; i++) {
    // The cast holds because the test sends on an AF_INET socket. Ports are noted before the send,
    // so messages passed in again after a partial send would be noted again.
    const auto* a = static_cast<const sockaddr_in*>(msgs[i].msg_hdr.msg_name);
    g_sent_to.push_back(ntohs(a->sin_port));
  }
  return ::sendmmsg(fd, msgs, count, flags);
}

TEST(SendBatch, ARouteThatMovesSendsTheOldRouteFirst) {
  // A session's route moved within one batch: what was held for the old route leaves first,
  // whichever address sorts first.
  Socket x, y;
  // The old route takes the higher port: with ports 40001 and 40002, `before` is 40002. A batch
  // that sent in address order would then send the new route first and fail.
  const Socket& before = x.address.port > y.address.port ? x : y;
  const Socket& after = &before == &x ? y : x;
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  const auto fa = Frame(Sizes(3, 1216, {400}));
  const auto fb = Frame(Sizes(3, 1216, {300}));
  g_sent_to.clear();
  SetSendMmsgForTest(RecordDestinations);
  {
    SendBatch batch;
    for (const auto& d : fa) ASSERT_TRUE(HoldDatagram(tx, before.address, d));
    for (const auto& d : fb) ASSERT_TRUE(HoldDatagram(tx, after.address, d));
  }
  // The batch sends from its destructor, so the hook can go only after the block. It goes before
  // the ASSERT below, which may leave the test.
  SetSendMmsgForTest(nullptr);
  ASSERT_FALSE(g_sent_to.empty());
  EXPECT_EQ(g_sent_to.front(), before.address.port);
  EXPECT_EQ(g_sent_to.back(), after.address.port);
  // The comparison ranks the old port below the new one and nothing else, so the check fails as
  // soon as an old-route message follows a new-route one.
  EXPECT_TRUE(std::is_sorted(g_sent_to.begin(), g_sent_to.end(), [&](uint16_t a, uint16_t b) {
    return a == before.address.port && b == after.address.port;
  }));
  ExpectReceived(before, fa);
  ExpectReceived(after, fb);
  ::close(tx);
}

TEST(SendBatch, RefusedGsoFallsBackToSingleDatagrams) {
  Socket rx;
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Either errno has to lead to the fall-back.
  for (int refusal : {EIO, EINVAL}) {
    SCOPED_TRACE(refusal);
    g_refusal = refusal;
    g_refused = 0;
    SetSendMmsgForTest(RefuseGso);
    for (const auto& sizes : kFrames) {
      const auto frame = Frame(sizes);
      {
        SendBatch batch;
        for (const auto& d : frame) HoldDatagram(tx, rx.address, d);
      }
      ExpectReceived(rx, frame);
    }
    // One refusal over all frames is enough; how often the batch tries GSO again after a refusal
    // is left open.
    EXPECT_GE(g_refused, 1);
    SetSendMmsgForTest(nullptr);
  }
  ::close(tx);
}


// Reads `count` datagrams through ReadDatagrams (each read bounded by 5 s); `reads` counts the
// reads that brought them.
std::vector<std::vector<uint8_t>> ReadAll(const Socket& s, size_t count, int& reads,
                                          const Address& from) {
  std::vector<std::vector<uint8_t>> got;
  std::vector<uint8_t> buf(kReceiveRoom);
  while (got.size() < count) {
    pollfd p{s.fd, POLLIN, 0};
    // A timeout ends the loop with what has come so far, and the caller's comparison then fails.
    if (::poll(&p, 1, 5000) != 1) break;
    // One call can hand over several datagrams, so `got` may grow by more than one for each
    // counted read.
    const int err = ReadDatagrams(s.fd, buf, [&](const Address& a, std::span<const uint8_t> d) {
      EXPECT_EQ(a.String(), from.String());
      got.emplace_back(d.begin(), d.end());
    });
    if (err == 0) reads++;
  }
  return got;
}

TEST(ReceiveBatch, CoalescedRunsComeApartAgain) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "coalesced" : "one by one");
    Socket rx;
    // Where the kernel does not offer coalescing, the first round expects one read per datagram,
    // as the second does.
    const bool coalescing = offload && EnableReceiveOffload(rx.fd);
    Socket tx;
    for (const auto& sizes : kFrames) {
      const auto frame = Frame(sizes);
      {
        SendBatch batch;
        for (const auto& d : frame) ASSERT_TRUE(HoldDatagram(tx.fd, rx.address, d));
      }
      int reads = 0;
      EXPECT_EQ(ReadAll(rx, frame.size(), reads, tx.address), frame);
      if (!coalescing) {
        EXPECT_EQ(reads, static_cast<int>(frame.size()));
      } else if (frame.size() > 10) {
        // Only the frames of 11 and 71 datagrams must save reads; for the shorter ones either
        // count passes.
        EXPECT_LT(reads, static_cast<int>(frame.size()));
      }
    }
  }
}

TEST(ReceiveBatch, DatagramLargerThanTheRoomIsRefusedAndTheNextReads) {
  Socket rx, tx;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(rx.address.port);
  // The room below is 1000 bytes: 1500 does not fit, 20 does.
  for (size_t size : {1500, 20}) {
    const auto d = Datagram(size, size);
    ASSERT_EQ(::sendto(tx.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(size));
  }
  std::vector<uint8_t> room(1000);
  std::vector<std::vector<uint8_t>> got;
  auto keep = [&](const Address&, std::span<const uint8_t> d) { got.emplace_back(d.begin(), d.end()); };
  pollfd p{rx.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  // The oversized datagram is reported and not handed over in part. It also leaves the queue, or
  // the next read would meet it again.
  EXPECT_EQ(ReadDatagrams(rx.fd, room, keep), EMSGSIZE);
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(ReadDatagrams(rx.fd, room, keep), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Datagram(20, 20));
  // Both datagrams are used up by now, so a further read finds nothing.
  EXPECT_EQ(ReadDatagrams(rx.fd, room, keep), EAGAIN);
}

}  // namespace
}  // namespace vidaro::rtc
