/*
 * Runs the UDP, TCP and serial links against real loopback sockets and a pseudo-terminal. A Rig
 * opens one kind of link and plays the device at its far end; bytes it sends come back as events
 * in a FakeContext, and bytes written to the link are read from the rig. LinkTest repeats the
 * shared behaviour for each kind, while the plain tests cover read sizes, failed opens, the
 * connect deadline and dead peers. Thread counts from the kernel show whether a link's reader has
 * really ended.
 */
#include "device/pipeline.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include "test_support.h"

namespace tiltara::device {
namespace {

using namespace testing;
using Link = std::shared_ptr<IPipeline>;

// Neighbouring bytes differ by 7 modulo 256, so lost or swapped pieces show up in a comparison;
// seed 1 gives 01, 08, 0f. The seed keeps the payloads of one test apart.
Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

// One kind of link with the peer at its far end.
class Rig {
 public:
  virtual ~Rig() = default;
  // Must succeed before Send or Receive is used: it gives the UDP rig the link's port and the TCP
  // rig its connection.
  virtual Result<Link> Open(shell::Context* ctx) = 0;
  virtual void Send(const Bytes& b) = 0;  // peer -> link
  // The stream rigs wait for n bytes, while UDP takes one datagram whatever n is. After a timeout
  // the result is short or empty.
  virtual Bytes Receive(size_t n) = 0;    // link -> peer
};

class UdpRig : public Rig {
 public:
  Result<Link> Open(shell::Context* ctx) override {
    auto link = NewUDPPipeline(ctx, "127.0.0.1", peer_.port(), 0);
    if (!link) return link;
    // The peer learns the link's local port from a first datagram.
    const Bytes hello{0x00};
    if (Status s = (*link)->Write(hello); !s) return s.error();
    // Taking the hello off the socket here also means that the next Receive returns the test's own
    // frame.
    auto d = peer_.Receive();
    if (!d) return Error("no hello");
    link_port_ = d->second;
    return link;
  }
  void Send(const Bytes& b) override { peer_.Send(link_port_, b); }
  Bytes Receive(size_t) override {
    auto d = peer_.Receive();
    return d ? d->first : Bytes{};
  }
  uint16_t link_port() const { return link_port_; }

 private:
  UdpPeer peer_;
  uint16_t link_port_ = 0;
};

class TcpRig : public Rig {
 public:
  Result<Link> Open(shell::Context* ctx) override {
    auto link = NewTCPPipeline(ctx, "127.0.0.1", listener_.port());
    // The kernel completes the handshake through the listen queue, so one thread can connect first
    // and accept afterwards.
    if (link) conn_ = listener_.Accept();
    return link;
  }
  void Send(const Bytes& b) override { WriteAll(conn_.get(), b); }
  Bytes Receive(size_t n) override { return ReadSome(conn_.get(), n); }
  // Drops the connection with a reset, as a gimbal that loses power mid-stream does.
  void Reset() {
    // With lingering on and a time of zero, close sends a reset instead of the normal end of
    // stream.
    linger hard{1, 0};
    ::setsockopt(conn_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    conn_.Reset();
  }

 private:
  TcpListener listener_;
  Fd conn_;
};

class PtyRig : public Rig {
 public:
  Result<Link> Open(shell::Context* ctx) override {
    return NewUartPipeline(ctx, pty_.name(), 115200);
  }
  void Send(const Bytes& b) override { pty_.Write(b); }
  Bytes Receive(size_t n) override { return ReadSome(pty_.master(), n); }
  Pty& pty() { return pty_; }

 private:
  Pty pty_;
};

struct Kind {
  const char* name;
  const char* type_name;
  std::function<std::unique_ptr<Rig>()> make;
};

const Kind kKinds[] = {
    {"udp", "comunication.UDPPipeline", [] { return std::make_unique<UdpRig>(); }},
    {"tcp", "comunication.TCPPipeline", [] { return std::make_unique<TcpRig>(); }},
    {"pty", "comunication.UartPipeline", [] { return std::make_unique<PtyRig>(); }},
};

class LinkTest : public ::testing::TestWithParam<Kind> {};

TEST_P(LinkTest, BytesBothWaysInOrder) {
  FakeContext ctx;
  auto rig = GetParam().make();
  auto link = rig->Open(&ctx);
  ASSERT_TRUE(link.ok()) << link.error().text();
  EXPECT_EQ((*link)->TypeName(), GetParam().type_name);
  EXPECT_EQ((*link)->GetPipeType(), PipelineType{0});

  rig->Send({0x05});
  ASSERT_TRUE(ctx.WaitChars(2));
  // To a terminal in its default mode 0D is a carriage return, turned into a newline, and 04 is
  // end-of-file, which is swallowed. The pty case therefore passes only if the link has switched
  // the line to raw mode.
  rig->Send({0xAA, 0x0D, 0x04});
  // Four bytes so far, two hex characters each. The text is compared joined because a stream may
  // deliver the three bytes in more than one event.
  ASSERT_TRUE(ctx.WaitChars(8));
  EXPECT_EQ(ctx.Joined(), "05aa0d04");
  for (const auto& e : ctx.Events()) {
    EXPECT_EQ(e.name, "DataTransmission");
    EXPECT_EQ(e.args.size(), 1u);
  }

  const Bytes frame{0xAA, 0x0D, 0x04, 0xFF};
  ::testing::internal::CaptureStdout();
  // The result is kept and asserted only after the capture has ended, since a failed ASSERT
  // returns from the test and would leave stdout captured.
  const bool written = (*link)->Write(frame).ok();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "发送字节数: 4 aa0d04ff\n");
  ASSERT_TRUE(written);
  EXPECT_EQ(Hex(rig->Receive(frame.size())), "aa0d04ff");
  // A write of no bytes is a write like any other.
  ::testing::internal::CaptureStdout();
  const bool empty_written = (*link)->Write(Bytes{}).ok();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "发送字节数: 0 \n");
  EXPECT_TRUE(empty_written);
  (*link)->DeInit();
}

// DeInit wakes the blocked read, the thread is gone when it returns, and an old link never
// emits again while a new one delivers.
TEST_P(LinkTest, DeInitEndsTheThreadAndDelivery) {
  FakeContext ctx;
  // Taken before the open, so the link's one reader thread shows up as exactly one more.
  const size_t threads = ThreadCount();
  auto old_rig = GetParam().make();
  auto old_link = old_rig->Open(&ctx);
  ASSERT_TRUE(old_link.ok()) << old_link.error().text();
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads + 1; }));
  old_rig->Send({0x01});
  ASSERT_TRUE(ctx.WaitCount(1));

  (*old_link)->DeInit();
  // Polled because /proc may still list a thread for a moment after it has been joined.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads; }));
  // Delivery has stopped, so this count is final. The 02 bytes sent next must not add to it: the
  // only new event allowed is the 03 from the new link.
  const size_t seen = ctx.Count();
  old_rig->Send({0x02, 0x02});
  (*old_link)->DeInit();  // a second close is harmless

  auto new_rig = GetParam().make();
  auto new_link = new_rig->Open(&ctx);
  ASSERT_TRUE(new_link.ok()) << new_link.error().text();
  new_rig->Send({0x03});
  ASSERT_TRUE(ctx.WaitCount(seen + 1));
  auto events = ctx.Events();
  ASSERT_EQ(events.size(), seen + 1);
  EXPECT_EQ(events.back().args.at(0), "03");
  EXPECT_FALSE((*old_link)->Write(Bytes{0x01}).ok());
  (*new_link)->DeInit();
}

// Uses the kind's name as the suffix, so a failure reads as udp, tcp or pty instead of an index.
INSTANTIATE_TEST_SUITE_P(All, LinkTest, ::testing::ValuesIn(kKinds),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(UdpLink, OneDatagramPerEventAtMost2048Bytes) {
  FakeContext ctx;
  UdpRig rig;
  auto link = rig.Open(&ctx);
  ASSERT_TRUE(link.ok()) << link.error().text();
  const Bytes small{0x7f}, full = Pattern(2048, 1), big = Pattern(3000, 2);
  rig.Send(small);
  rig.Send(full);
  rig.Send(big);
  ASSERT_TRUE(ctx.WaitCount(3));
  auto events = ctx.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].args[0], "7f");
  EXPECT_EQ(events[1].args[0].get<std::string>().size(), 4096u);
  EXPECT_EQ(events[1].args[0], Hex(full));
  // Of the 3000 bytes the first 2048 arrive; the other 952 are dropped with the datagram and must
  // not become a fourth event.
  EXPECT_EQ(events[2].args[0], Hex(Bytes(big.begin(), big.begin() + 2048)));
}

TEST(TcpLink, LongStreamArrivesWholeInReadsOfAtMost2048Bytes) {
  FakeContext ctx;
  TcpRig rig;
  auto link = rig.Open(&ctx);
  ASSERT_TRUE(link.ok()) << link.error().text();
  const Bytes data = Pattern(20000, 3);
  rig.Send(data);
  // 20000 bytes make 40000 characters. At 2048 bytes a read, that takes at least ten events, whose
  // borders are not fixed, so only the joined text and the upper size are checked.
  ASSERT_TRUE(ctx.WaitChars(data.size() * 2));
  EXPECT_EQ(ctx.Joined(), Hex(data));
  for (const auto& e : ctx.Events()) EXPECT_LE(e.args[0].get<std::string>().size(), 4096u);
}

// Bytes waiting in a socket's receive queue, from the kernel's table for `port`.
std::optional<unsigned long> UdpReceiveQueue(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  char want[8];
  // The table writes ports as four upper-case hex digits after the address, so port 9000 ends in
  // ":2328". Comparing only those five characters matches whatever address the socket is bound to.
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    if (local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0) {
      // The field holds the send and receive queues as two hex numbers around a colon; the second
      // one is wanted.
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return std::nullopt;
}

TEST(UdpLink, WithoutContextStillReads) {
  UdpRig rig;
  auto link = rig.Open(nullptr);
  ASSERT_TRUE(link.ok()) << link.error().text();
  for (int i = 0; i < 5; ++i) rig.Send(Pattern(1000));
  // Makes sure the socket is listed at all; a missing row gives nullopt, which never equals 0 in
  // the poll below.
  ASSERT_TRUE(UdpReceiveQueue(rig.link_port()).has_value());
  // With no context there are no events to count, so an emptied kernel queue is the proof that the
  // reader keeps reading.
  EXPECT_TRUE(Eventually([&] { return UdpReceiveQueue(rig.link_port()) == 0ul; }));
  (*link)->DeInit();
}

struct OpenCase {
  const char* name;
  std::function<Result<Link>()> open;
  const char* error;
};

TEST(LinkOpen, FailuresCarryThePlatformText) {
  UdpPeer busy;
  const uint16_t busy_port = busy.port();
  uint16_t closed_port;
  {
    TcpListener l;
    // The listener closes at the end of this block, which leaves a port number that refuses
    // connections.
    closed_port = l.port();
  }
  const OpenCase cases[] = {
      {"missing serial port",
       [] { return NewUartPipeline(nullptr, "/dev/tiltara-no-such-tty", 115200); },
       "打开串口失败: No such file or directory"},
      {"not a serial port", [] { return NewUartPipeline(nullptr, "/dev/null", 115200); },
       "打开串口失败: Inappropriate ioctl for device"},
      {"udp local port in use", [&] { return NewUDPPipeline(nullptr, "127.0.0.1", 9, busy_port); },
       "Address already in use"},
      {"tcp refused", [&] { return NewTCPPipeline(nullptr, "127.0.0.1", closed_port); },
       "Connection refused"},
  };
  const size_t threads = ThreadCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.open();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads; }));  // no thread left behind
}

TEST(TcpLink, ConnectToSilentPeerEndsAtItsDeadline) {
  // A listener whose accept queue is full drops further handshakes: the connect hangs.
  TcpListener l(0);
  // Takes the only place in a queue of backlog 0 and must stay open until the connect under test
  // has ended.
  Fd filler = ConnectLoopback(l.port());
  auto pending = std::async(std::launch::async, [&] {
    return NewTCPPipeline(nullptr, "127.0.0.1", l.port(), std::chrono::milliseconds(300));
  });
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Connection timed out");
}

TEST(LinkWrite, DeadPeerIsReported) {
  {
    SCOPED_TRACE("tcp reset");
    TcpRig rig;
    auto link = rig.Open(nullptr);
    ASSERT_TRUE(link.ok()) << link.error().text();
    rig.Reset();
    std::string error;
    // The first writes may succeed, because a send returns once the kernel has queued the bytes,
    // so the test writes until the reset is noticed.
    EXPECT_TRUE(Eventually([&] {
      Status s = (*link)->Write(Bytes{1, 2, 3});
      if (!s) error = s.error().text();
      return !s.ok();
    }));
    EXPECT_FALSE(error.empty());
  }
  {
    SCOPED_TRACE("pty hang-up");
    PtyRig rig;
    auto link = rig.Open(nullptr);
    ASSERT_TRUE(link.ok()) << link.error().text();
    // A closed master hangs up the slave at once, so here the very first write must fail.
    rig.pty().CloseMaster();
    Status s = (*link)->Write(Bytes{1, 2, 3});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "Input/output error");
  }
}

}  // namespace
}  // namespace tiltara::device
