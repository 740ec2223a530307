// The producer life cycle against the test-only "test" scheme.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/await.h"
#include "support/await.h"
#include "relay/core/net.h"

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

namespace asio = boost::asio;

// An AddConsumerAsync on one I/O context, whose task the test can cancel (its client going).
class Awaiting {
 public:
  Awaiting(std::shared_ptr<Stream> stream, std::shared_ptr<core::Consumer> cons) {
    asio::post(ioc_, [this, stream, cons] {
      asio::co_spawn(
          ioc_, stream->AddConsumerAsync(cons),
          asio::bind_cancellation_slot(
              sig_.slot(), [this](std::exception_ptr, Status s) { done_.set_value(s); }));
    });
  }
  void Leave() {
    asio::post(ioc_, [this] { sig_.emit(asio::cancellation_type::terminal); });
  }
  // The result, or a "still waiting" error after the bound.
  Status Result() {
    if (result_.wait_for(10s) != std::future_status::ready) return Error("still waiting");
    return result_.get();
  }

 private:
  asio::io_context& ioc_ = core::IoContext();
  asio::cancellation_signal sig_;
  std::promise<Status> done_;
  std::shared_future<Status> result_ = done_.get_future().share();
};

// A consumer that tells when its AddConsumer has begun (it asks for the wanted medias first).
class Arriving : public CountingConsumer {
 public:
  core::Medias GetMedias() override {
    arrived = true;
    return CountingConsumer::GetMedias();
  }
  std::atomic<bool> arrived{false};
};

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
  std::thread ta([&] { sa = test::Await(stream->AddConsumerAsync(a)); });
  std::thread tb([&] { sb = test::Await(stream->AddConsumerAsync(b)); });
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
  ASSERT_TRUE(test::Await(stream->AddConsumerAsync(cons)).ok());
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
  ASSERT_TRUE(test::Await(stream->AddConsumerAsync(cons)).ok());
  EXPECT_TRUE(board->WaitFor([](Board& b) { return b.dials == 2 && b.running == 0; }));
  EXPECT_EQ(OnlyProducer(*stream)->state(), Producer::kRunning);
  stream->RemoveConsumer(cons);
  EXPECT_EQ(OnlyProducer(*stream)->state(), Producer::kNone);

  // A later consumer dials afresh.
  board->fail_redial = false;
  auto again = std::make_shared<CountingConsumer>();
  ASSERT_TRUE(test::Await(stream->AddConsumerAsync(again)).ok());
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
  ASSERT_TRUE(test::Await(stream->AddConsumerAsync(cons)).ok());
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
  ASSERT_TRUE(test::Await(silent->AddConsumerAsync(again)).ok());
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
        if (!test::Await(stream->AddConsumerAsync(cons)).ok()) {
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
  std::thread waiting([&] { added = test::Await(stream->AddConsumerAsync(cons)); });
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

// A dial that hangs ends as soon as nobody wants it: its waiters, blocked or awaiting, get an
// error at once instead of after the source's own time limit. One row per way of stopping.
TEST(Lifecycle, StopEndsAHangingDial) {
  enum How { kDelete, kReplace, kWaitersLeave };
  for (How how : {kDelete, kReplace, kWaitersLeave}) {
    SCOPED_TRACE(how);
    const std::string name = TestName() + std::to_string(how);
    auto board = TestSources().Add(name);
    board->hold_dial = true;
    auto stream = New(name, {"test:" + name});
    ASSERT_TRUE(stream);
    auto first = std::make_shared<Awaiting>(stream, std::make_shared<CountingConsumer>());
    ASSERT_TRUE(board->WaitFor([](Board& b) { return b.holding == 1; }));
    Status blocked;
    std::thread blocking;
    std::shared_ptr<Awaiting> second;
    if (how == kWaitersLeave) {
      auto cons = std::make_shared<Arriving>();
      second = std::make_shared<Awaiting>(stream, cons);
      for (int i = 0; i < 1000 && !cons->arrived; i++) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(cons->arrived);
    } else {
      // Joins the dial, or (arriving after the stop) is refused at once.
      blocking =
          std::thread([&] { blocked = test::Await(stream->AddConsumerAsync(std::make_shared<CountingConsumer>())); });
    }

    switch (how) {
      case kDelete:
        Delete(name);
        break;
      case kReplace:
        New(name, {"test:elsewhere"});
        break;
      case kWaitersLeave: {
        first->Leave();
        EXPECT_FALSE(first->Result().ok());
        // Another still waits: the dial goes on for it.
        std::lock_guard lock(board->mu);
        EXPECT_EQ(board->cancels, 0);
        EXPECT_EQ(board->holding, 1);
      }
        second->Leave();
        break;
    }
    ASSERT_TRUE(board->WaitFor([](Board& b) { return b.cancels == 1 && b.holding == 0; }));
    if (blocking.joinable()) {
      blocking.join();
      EXPECT_FALSE(blocked.ok());
    }
    for (const auto& a : {first, second}) {
      if (!a) continue;
      Status s = a->Result();
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().text(), "still waiting");
    }
    EXPECT_EQ(OnlyProducer(*stream)->state(), Producer::kNone);
    std::lock_guard lock(board->mu);
    EXPECT_EQ(board->dials, 0);  // none got through
  }
}

TEST(Lifecycle, PlayFeedsATwoWayPeerOrStopsTheSource) {
  auto peer = TestSources().Add(TestName());
  peer->two_way = true;
  auto video = TestSources().Add(TestName() + "-video");
  auto audio = TestSources().Add(TestName() + "-audio");
  audio->codec = "PCMA";
  auto stream = New(TestName(), {"test:" + TestName()});

  // The peer takes audio only: the video source was dialed for nothing and must not run on.
  Status s = test::Await(stream->PlayAsync("test:" + TestName() + "-video"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "can't find consumer");
  {
    std::lock_guard lock(video->mu);
    EXPECT_EQ(video->dials, 1);
    EXPECT_EQ(video->stops, 1);
  }
  EXPECT_TRUE(peer->WaitFor([](Board& b) { return b.dials == 1 && b.stops == 1; }));

  // Audio is taken: both sides run as internal entries until they are stopped.
  Status played = test::Await(stream->PlayAsync("test:" + TestName() + "-audio"));
  ASSERT_TRUE(played.ok()) << played.error().text();
  EXPECT_TRUE(audio->WaitFor([](Board& b) { return b.running == 1; }));
  EXPECT_TRUE(peer->WaitFor([](Board& b) { return b.running == 1; }));
  ASSERT_EQ(stream->producers().size(), 2u);
  EXPECT_EQ(stream->producers()[1]->state(), Producer::kInternal);
  EXPECT_EQ(stream->consumers().size(), 1u);  // the peer's own connection

  // Playing again stops the earlier play first.
  Status again = test::Await(stream->PlayAsync("test:" + TestName() + "-video"));
  EXPECT_FALSE(again.ok());
  EXPECT_TRUE(audio->WaitFor([](Board& b) { return b.running == 0 && b.stops == 1; }));
  EXPECT_TRUE(peer->WaitFor([](Board& b) { return b.running == 0; }));
}

}  // namespace
}  // namespace vidaro::streams
