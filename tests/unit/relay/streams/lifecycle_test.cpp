// The producer life cycle against the test-only "test" scheme.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "relay/modules/streams/producer.h"
#include "relay/modules/streams/streams.h"
#include "tests/unit/relay/streams/test_source.h"

namespace vidaro::streams {
namespace {

using testing::Board;
using testing::CountingConsumer;
using testing::Sources;
using testing::TestName;
using testing::TestSources;
using namespace std::chrono_literals;

std::shared_ptr<Producer> OnlyProducer(const Stream& s) {
  auto prods = s.producers();
  return prods.size() == 1 ? prods[0] : nullptr;
}

TEST(Lifecycle, TwoConsumersShareOneDial) {
  auto board = TestSources().Add(TestName());
  board->dial_delay = 50ms;  // both arrive while the first dial is still going
  auto stream = New(TestName(), {"test:" + TestName()});
  ASSERT_TRUE(stream);
  auto a = std::make_shared<CountingConsumer>();
  auto b = std::make_shared<CountingConsumer>();
  Status sa, sb;
  std::thread ta([&] { sa = stream->AddConsumer(a); });
  std::thread tb([&] { sb = stream->AddConsumer(b); });
  ta.join();
  tb.join();
  ASSERT_TRUE(sa.ok()) << sa.error().text();
  ASSERT_TRUE(sb.ok()) << sb.error().text();
  EXPECT_TRUE(a->WaitPackets(5));
  EXPECT_TRUE(b->WaitPackets(5));
  {
    std::lock_guard lock(board->mu);
    EXPECT_EQ(board->dials, 1);
    EXPECT_EQ(board->running, 1);
  }

  // One of two leaving keeps the producer; the last one stops it.
  stream->RemoveConsumer(a);
  EXPECT_EQ(OnlyProducer(*stream)->state(), Producer::kRunning);
  EXPECT_TRUE(b->WaitPackets(5));
  stream->RemoveConsumer(b);
  EXPECT_EQ(OnlyProducer(*stream)->state(), Producer::kNone);
  EXPECT_EQ(OnlyProducer(*stream)->conn(), nullptr);
  EXPECT_TRUE(board->WaitFor([](Board& b) { return b.running == 0 && b.stops == 1; }));

  // A stopped producer's worker neither warns nor dials again.
  std::this_thread::sleep_for(700ms);
  std::lock_guard lock(board->mu);
  EXPECT_EQ(board->dials, 1);
}

TEST(Lifecycle, EndedSourceIsRedialedAndConsumersKeepReceiving) {
  auto board = TestSources().Add(TestName());
  board->end_after = 20;
  auto stream = New(TestName(), {"test:" + TestName()});
  auto cons = std::make_shared<CountingConsumer>();
  ASSERT_TRUE(stream->AddConsumer(cons).ok());
  // Some packets of the first connection may go before the track is attached, or be dropped by
  // a full queue on a loaded machine; one is enough to show that it fed the consumer.
  EXPECT_TRUE(cons->WaitPackets(1, 1));
  // Packets of the second connection reach the same consumer, which was never re-added.
  EXPECT_TRUE(cons->WaitPackets(10, 2));
  EXPECT_EQ(stream->consumers().size(), 1u);
  EXPECT_TRUE(board->WaitFor([](Board& b) { return b.stops == 1; }));  // the old connection
  {
    std::lock_guard lock(board->mu);
    EXPECT_EQ(board->dials, 2);
    EXPECT_EQ(board->running, 1);
  }
  stream->RemoveConsumer(cons);
  EXPECT_TRUE(board->WaitFor([](Board& b) { return b.running == 0 && b.stops == 2; }));
  EXPECT_EQ(OnlyProducer(*stream)->state(), Producer::kNone);
}

TEST(Lifecycle, FailedRedialLeavesStreamSilentUntilConsumersLeave) {
  auto board = TestSources().Add(TestName());
  board->end_after = 5;
  board->fail_redial = true;
  auto stream = New(TestName(), {"test:" + TestName()});
  auto cons = std::make_shared<CountingConsumer>();
  ASSERT_TRUE(stream->AddConsumer(cons).ok());
  EXPECT_TRUE(board->WaitFor([](Board& b) { return b.dials == 2 && b.running == 0; }));
  EXPECT_EQ(OnlyProducer(*stream)->state(), Producer::kRunning);
  stream->RemoveConsumer(cons);
  EXPECT_EQ(OnlyProducer(*stream)->state(), Producer::kNone);

  // A later consumer dials afresh.
  board->fail_redial = false;
  auto again = std::make_shared<CountingConsumer>();
  ASSERT_TRUE(stream->AddConsumer(again).ok());
  EXPECT_TRUE(again->WaitPackets(3));
  stream->RemoveConsumer(again);
}

// A source that refuses a few dials after it ended (a camera restarting) is dialled again, after
// a back-off, for as long as its consumers stay; they receive from the new connection.
TEST(Lifecycle, RefusedRedialsAreRetriedWhileConsumersStay) {
  auto board = TestSources().Add(TestName());
  board->end_after = 5;
  board->fail_redials = 2;
  auto stream = New(TestName(), {"test:" + TestName()});
  auto cons = std::make_shared<CountingConsumer>();
  ASSERT_TRUE(stream->AddConsumer(cons).ok());
  EXPECT_TRUE(cons->WaitPackets(3, 4)) << "packets of the fourth dial";
  {
    std::lock_guard lock(board->mu);
    EXPECT_EQ(board->dials, 4);
  }
  stream->RemoveConsumer(cons);

  // A source that never comes back: the retries end with the last consumer.
  auto gone = TestSources().Add(TestName() + "_gone");
  gone->end_after = 5;
  gone->fail_redial = true;
  auto silent = New(TestName() + "_gone", {"test:" + TestName() + "_gone"});
  auto again = std::make_shared<CountingConsumer>();
  ASSERT_TRUE(silent->AddConsumer(again).ok());
  EXPECT_TRUE(gone->WaitFor([](Board& b) { return b.dials >= 3; })) << "retried";
  silent->RemoveConsumer(again);
  const int dials = [&] {
    std::lock_guard lock(gone->mu);
    return gone->dials;
  }();
  std::this_thread::sleep_for(1500ms);  // longer than the back-off reached so far
  std::lock_guard lock(gone->mu);
  EXPECT_EQ(gone->dials, dials);
}

TEST(Lifecycle, ConcurrentJoinsAndLeavesLeaveNothingRunning) {
  auto board = TestSources().Add(TestName());
  auto stream = New(TestName(), {"test:" + TestName()});
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto cons = std::make_shared<CountingConsumer>();
        if (!stream->AddConsumer(cons).ok()) {
          ++failures;
          continue;
        }
        if (i % 3 == 0) cons->WaitPackets(1, 0, 2s);
        stream->RemoveConsumer(cons);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(stream->consumers().empty());
  auto prod = OnlyProducer(*stream);
  EXPECT_EQ(prod->state(), Producer::kNone);
  EXPECT_FALSE(prod->HasSenders());
  EXPECT_TRUE(board->WaitFor([](Board& b) { return b.running == 0 && b.stops == b.dials; }));
}

TEST(Lifecycle, HangingDialDelaysOnlyItsConsumers) {
  auto board = TestSources().Add(TestName());
  board->hold_dial = true;
  auto stream = New(TestName(), {"test:" + TestName()});
  auto other = New(TestName() + "-other", {"test:nothing"});
  auto cons = std::make_shared<CountingConsumer>();
  Status added;
  std::thread waiting([&] { added = stream->AddConsumer(cons); });
  ASSERT_TRUE(board->WaitFor([](Board& b) { return b.holding == 1; }));
  // While the dial hangs: the listing, the graph and the removal of other streams go on.
  EXPECT_TRUE(RegistryJSON().contains(TestName()));
  EXPECT_NE(GraphDOT({}).find("digraph"), std::string::npos);
  Delete(TestName() + "-other");
  EXPECT_EQ(Get(TestName() + "-other"), nullptr);
  board->Release();
  waiting.join();
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_TRUE(cons->WaitPackets(2));
  stream->RemoveConsumer(cons);
}

TEST(Lifecycle, PlayFeedsATwoWayPeerOrStopsTheSource) {
  auto peer = TestSources().Add(TestName());
  peer->two_way = true;
  auto video = TestSources().Add(TestName() + "-video");
  auto audio = TestSources().Add(TestName() + "-audio");
  audio->codec = "PCMA";
  auto stream = New(TestName(), {"test:" + TestName()});

  // The peer takes audio only: the video source was dialed for nothing and must not run on.
  Status s = stream->Play("test:" + TestName() + "-video");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "can't find consumer");
  {
    std::lock_guard lock(video->mu);
    EXPECT_EQ(video->dials, 1);
    EXPECT_EQ(video->stops, 1);
  }
  EXPECT_TRUE(peer->WaitFor([](Board& b) { return b.dials == 1 && b.stops == 1; }));

  // Audio is taken: both sides run as internal entries until they are stopped.
  Status played = stream->Play("test:" + TestName() + "-audio");
  ASSERT_TRUE(played.ok()) << played.error().text();
  EXPECT_TRUE(audio->WaitFor([](Board& b) { return b.running == 1; }));
  EXPECT_TRUE(peer->WaitFor([](Board& b) { return b.running == 1; }));
  ASSERT_EQ(stream->producers().size(), 2u);
  EXPECT_EQ(stream->producers()[1]->state(), Producer::kInternal);
  EXPECT_EQ(stream->consumers().size(), 1u);  // the peer's own connection

  // Playing again stops the earlier play first.
  Status again = stream->Play("test:" + TestName() + "-video");
  EXPECT_FALSE(again.ok());
  EXPECT_TRUE(audio->WaitFor([](Board& b) { return b.running == 0 && b.stops == 1; }));
  EXPECT_TRUE(peer->WaitFor([](Board& b) { return b.running == 0; }));
}

}  // namespace
}  // namespace vidaro::streams
