/*
 * Runs two SCTP associations over a DTLS pair and checks data channels end to end, then the byte
 * layout of the DCEP open message. SctpPair sends each association's packets through its DTLS peer
 * and feeds incoming data back to it, while callbacks record events in a Side. A test acts on an
 * association, then calls Until to drive the pair until the recorded events meet a condition. The
 * idle hook runs the SCTP timers, unless a test runs them on its own thread, and flushes the
 * packets they leave.
 */
#include "relay/pkg/rtc/sctp/sctp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>

#include "dtls_pair.h"
#include "relay/pkg/rtc/sctp/dcep.h"

namespace vidaro::rtc {
namespace {

using testing::Bytes;
using testing::DtlsPair;
using testing::PairOptions;

struct Message {
  uint16_t stream;
  Bytes data;
  // Kept with the data because an empty message has no bytes that could tell text from binary.
  bool binary;
  bool operator==(const Message&) const = default;
};

// What one end has seen, in order of arrival. The peer's channels land in opened_by_peer through
// on_channel, while acked collects the streams reported by on_channel_open. An empty failed means
// that no failure was reported.
struct Side {
  std::unique_ptr<SctpAssociation> sctp;
  bool up = false;
  std::vector<DataChannelInfo> opened_by_peer;
  std::vector<uint16_t> acked;
  std::vector<Message> messages;
  std::vector<uint16_t> closed;
  std::string failed;
  std::atomic<bool> pending{false};  // set by whichever thread ran the timers
};

// Data channels over our DTLS pair, each SCTP association on its DTLS transport.
class SctpPair {
 public:
  explicit SctpPair(size_t client_max = 256 * 1024, size_t server_max = 256 * 1024) {
    Make(client, dtls.client, true, client_max);
    Make(server, dtls.server, false, server_max);
    // The hook holds this, and the callbacks from Make hold references to client and server. The
    // atomic in Side makes SctpPair neither copyable nor movable, so these stay valid for its
    // lifetime.
    dtls.idle = [this] {
      // HandleTimers is static and takes no association, so one call serves both ends.
      if (timers_here) SctpAssociation::HandleTimers(testing::Clock::now());
      // Packets the timers left are sent by the association's own strand: here.
      for (Side* s : {&client, &server}) {
        // The flag is cleared before the flush, so a notice that arrives during Flush stays set
        // for the next round.
        if (s->pending.exchange(false) && s->sctp) s->sctp->Flush();
      }
    };
  }
  // DTLS must be up first: Start makes the associations send, and the send callback expects the
  // DTLS peer to accept each packet. Both ends call Start; neither just waits for the other.
  bool Connect() {
    if (!dtls.Connect()) return false;
    EXPECT_TRUE(client.sctp->Start().ok());
    EXPECT_TRUE(server.sctp->Start().ok());
    return Until([&] { return client.up && server.up; });
  }
  bool Until(const std::function<bool()>& done) { return dtls.RunUntil(done); }

  // Declared before the two sides and so destroyed after them: the send callbacks refer to its
  // peers and must not outlive them.
  DtlsPair dtls;
  Side client, server;
  // Set to false by a test that calls HandleTimers from its own thread; the flush in the idle hook
  // goes on either way.
  bool timers_here = true;

 private:
  // Separate from the constructor because ASSERT_TRUE returns from its function, which gtest
  // allows in void functions but not in constructors. If Create fails, side.sctp stays null.
  static void Make(Side& side, testing::Peer& peer, bool dtls_client, size_t max_message) {
    SctpAssociation::Callbacks cb;
    cb.send = [&peer](std::span<const uint8_t> p) { EXPECT_TRUE(peer.dtls->Send(p).ok()); };
    cb.on_connected = [&side] { side.up = true; };
    cb.on_channel = [&side](const DataChannelInfo& i) { side.opened_by_peer.push_back(i); };
    cb.on_channel_open = [&side](uint16_t s) { side.acked.push_back(s); };
    // The bytes are copied out of the span, since the tests read them long after the callback has
    // returned.
    cb.on_message = [&side](uint16_t s, std::span<const uint8_t> d, bool binary) {
      side.messages.push_back({s, {d.begin(), d.end()}, binary});
    };
    cb.on_channel_closed = [&side](uint16_t s) { side.closed.push_back(s); };
    cb.on_failed = [&side](const tiltara::Error& e) { side.failed = e.text(); };
    // This can run on the timer thread, so it does no more than set the atomic flag; the idle hook
    // does the sending.
    cb.on_pending = [&side] { side.pending = true; };
    SctpAssociation::Config cfg;
    cfg.dtls_client = dtls_client;
    cfg.max_message = max_message;
    auto a = SctpAssociation::Create(cfg, std::move(cb));
    ASSERT_TRUE(a.ok()) << a.error().text();
    side.sctp = std::move(*a);
    peer.on_data = [&side](std::span<const uint8_t> d) {
      if (side.sctp) side.sctp->Feed(d);
    };
  }
};

Bytes Text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DataChannel, OpenedByEitherSideMessagesBothWays) {
  SctpPair pair;
  // One channel asked for before the association is up, one after.
  auto chat = pair.client.sctp->OpenChannel("chat", {});
  ASSERT_TRUE(chat.ok());
  ASSERT_TRUE(pair.Connect());
  ChannelOptions files_opts;
  files_opts.ordered = false;
  files_opts.max_retransmits = 3;
  files_opts.protocol = "bin";
  auto files = pair.server.sctp->OpenChannel("files", files_opts);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(*chat % 2, 0);   // the DTLS client takes even streams
  EXPECT_EQ(*files % 2, 1);  // the server odd ones
  // Waits for both the acknowledgements and the announcements, because the checks below index the
  // first entry of each list.
  ASSERT_TRUE(pair.Until([&] {
    return pair.client.acked.size() == 1 && pair.server.acked.size() == 1 &&
           pair.client.opened_by_peer.size() == 1 && pair.server.opened_by_peer.size() == 1;
  }));
  EXPECT_EQ(pair.server.opened_by_peer[0].label, "chat");
  EXPECT_TRUE(pair.server.opened_by_peer[0].ordered);
  EXPECT_EQ(pair.client.opened_by_peer[0].label, "files");
  EXPECT_EQ(pair.client.opened_by_peer[0].protocol, "bin");
  EXPECT_FALSE(pair.client.opened_by_peer[0].ordered);

  // Far larger than a datagram but under the 256 KiB limit, so it must be split and put together
  // again; the changing bytes make a misplaced fragment show.
  Bytes big(100 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(pair.client.sctp->SendMessage(*chat, Text("hello"), false).ok());
  ASSERT_TRUE(pair.client.sctp->SendMessage(*chat, {}, false).ok());
  ASSERT_TRUE(pair.server.sctp->SendMessage(*chat, Text("hi back"), false).ok());  // reply
  ASSERT_TRUE(pair.server.sctp->SendMessage(*files, big, true).ok());
  ASSERT_TRUE(pair.client.sctp->SendMessage(*files, {}, true).ok());
  ASSERT_TRUE(pair.Until(
      [&] { return pair.server.messages.size() == 3 && pair.client.messages.size() == 2; }));
  EXPECT_EQ(pair.server.messages,
            (std::vector<Message>{
                {*chat, Text("hello"), false}, {*chat, {}, false}, {*files, {}, true}}));
  EXPECT_EQ(pair.client.messages,
            (std::vector<Message>{{*chat, Text("hi back"), false}, {*files, big, true}}));
  EXPECT_TRUE(pair.client.failed.empty());
  EXPECT_TRUE(pair.server.failed.empty());
}

TEST(DataChannel, CloseResetsBothSides) {
  SctpPair pair;
  ASSERT_TRUE(pair.Connect());
  auto a = pair.client.sctp->OpenChannel("a", {});
  auto b = pair.client.sctp->OpenChannel("b", {});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(pair.Until([&] { return pair.client.acked.size() == 2; }));
  pair.client.sctp->CloseChannel(*a);
  ASSERT_TRUE(
      pair.Until([&] { return !pair.client.closed.empty() && !pair.server.closed.empty(); }));
  EXPECT_EQ(pair.client.closed, std::vector<uint16_t>{*a});
  EXPECT_EQ(pair.server.closed, std::vector<uint16_t>{*a});
  // The closed stream refuses at once, without a round trip to the peer.
  EXPECT_FALSE(pair.client.sctp->SendMessage(*a, Text("x"), false).ok());
  // The other channel goes on.
  ASSERT_TRUE(pair.client.sctp->SendMessage(*b, Text("still here"), false).ok());
  ASSERT_TRUE(pair.Until([&] { return !pair.server.messages.empty(); }));
  EXPECT_EQ(pair.server.messages[0], (Message{*b, Text("still here"), false}));
}

TEST(DataChannel, MessagesAboveTheLimitAreDropped) {
  // The client allows larger messages than the server takes.
  SctpPair pair(/*client_max=*/512 * 1024, /*server_max=*/64 * 1024);
  ASSERT_TRUE(pair.Connect());
  auto ch = pair.client.sctp->OpenChannel("c", {});
  ASSERT_TRUE(ch.ok());
  EXPECT_FALSE(pair.server.sctp->SendMessage(*ch, Bytes(64 * 1024 + 1), true).ok());
  // At 100 KiB this is within the sender's 512 KiB but over the receiver's 64 KiB, so sending
  // succeeds and the drop happens on arrival.
  ASSERT_TRUE(pair.client.sctp->SendMessage(*ch, Bytes(100 * 1024, 1), true).ok());
  // The channel is ordered, so when this message is the first to be seen, the large one was
  // dropped and is not merely late.
  ASSERT_TRUE(pair.client.sctp->SendMessage(*ch, Text("after"), false).ok());
  ASSERT_TRUE(pair.Until([&] { return !pair.server.messages.empty(); }));
  EXPECT_EQ(pair.server.messages, (std::vector<Message>{{*ch, Text("after"), false}}));
}

TEST(DataChannel, LostPacketsComeAgainOnTimersRunElsewhere) {
  SctpPair pair;
  ASSERT_TRUE(pair.Connect());
  auto ch = pair.client.sctp->OpenChannel("c", {});
  ASSERT_TRUE(ch.ok());
  ASSERT_TRUE(pair.Until([&] { return pair.client.acked.size() == 1; }));
  // The next datagram the client sends is lost, with nothing behind it to reveal the gap:
  // only SCTP's retransmission timer sends it again, and the timers run on a thread of their
  // own, as the relay's timer does.
  const int from = pair.dtls.client.sent;
  pair.dtls.client.drop = [from](int n) { return n == from; };
  // Switched off before the thread starts, so that from here on the timers run on that thread
  // alone.
  pair.timers_here = false;
  std::atomic<bool> stop{false};
  std::thread timers([&] {
    while (!stop) {
      SctpAssociation::HandleTimers(testing::Clock::now());
      std::this_thread::sleep_for(SctpAssociation::kTimerInterval);
    }
  });
  ASSERT_TRUE(pair.client.sctp->SendMessage(*ch, Text("once lost"), false).ok());
  // Stored and asserted after the join: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  const bool arrived = pair.Until([&] { return pair.server.messages.size() == 1; });
  stop = true;
  timers.join();
  ASSERT_TRUE(arrived);
  // The lost datagram itself brings the counter to from + 1, so a higher value means that more was
  // sent after it.
  EXPECT_GT(pair.dtls.client.sent, from + 1);  // it went out again
  EXPECT_EQ(pair.server.messages, (std::vector<Message>{{*ch, Text("once lost"), false}}));
}

TEST(DataChannel, ClosingOneEndTellsTheOther) {
  SctpPair pair;
  ASSERT_TRUE(pair.Connect());
  pair.client.sctp->Close();
  ASSERT_TRUE(pair.Until([&] { return !pair.server.failed.empty(); }));
  EXPECT_EQ(pair.server.failed, "sctp: association lost");
  EXPECT_FALSE(pair.server.sctp->connected());
  // Opening a channel before the association is up is allowed, but once it is lost the request is
  // refused.
  EXPECT_FALSE(pair.server.sctp->OpenChannel("late", {}).ok());
  EXPECT_FALSE(pair.client.sctp->SendMessage(0, Text("x"), false).ok());
}

// The pair is never connected here. OpenChannel accepts requests at that stage, so the first
// refusal is due to the options: a retransmission limit and a lifetime cannot be combined.
TEST(DataChannel, OptionsRefused) {
  SctpPair pair;
  ChannelOptions both;
  both.max_retransmits = 1;
  both.max_packet_life_ms = 100;
  EXPECT_FALSE(pair.client.sctp->OpenChannel("x", both).ok());
  EXPECT_FALSE(pair.client.sctp->SendMessage(0, Text("x"), false).ok());  // not connected
}

// The fixed part is 12 bytes: message type 3, channel type 0x82 (timed 0x02 plus the unordered bit
// 0x80), priority 512 as 02 00, 1500 as 00 00 05 DC, then the two lengths. Label and protocol
// follow without terminators, 22 bytes in all. The bad rows show that the lengths must match the
// input exactly: one byte less or more is refused.
TEST(Dcep, OpenMessageTable) {
  dcep::Open o{dcep::kPartialTimed | dcep::kUnorderedBit, 512, 1500, "label", "proto"};
  auto wire = dcep::MarshalOpen(o);
  ASSERT_TRUE(wire.ok());
  const Bytes want = {3, 0x82, 2,   0,   0,   0,   0x05, 0xDC, 0,   5,   0,
                      5, 'l',  'a', 'b', 'e', 'l', 'p',  'r',  'o', 't', 'o'};
  EXPECT_EQ(*wire, want);
  EXPECT_EQ(*dcep::ParseOpen(want), o);
  struct Case {
    const char* name;
    Bytes in;
  } bad[] = {
      {"short", Bytes(want.begin(), want.begin() + 11)},
      {"ack", {2}},
      {"label_overruns", Bytes(want.begin(), want.end() - 1)},
      {"trailing",
       [&] {
         Bytes b = want;
         b.push_back(0);
         return b;
       }()},
      {"unknown_type",
       [&] {
         Bytes b = want;
         b[1] = 0x05;
         return b;
       }()},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(dcep::ParseOpen(c.in).ok());
  }
}

}  // namespace
}  // namespace vidaro::rtc
