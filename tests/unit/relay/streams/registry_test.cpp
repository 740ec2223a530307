// The stream registry: option parsing, producers by scheme, creation and replacement.
#include <thread>

#include <gtest/gtest.h>

#include "support/await.h"
#include "support/await.h"
#include "relay/modules/streams/producer.h"
#include "relay/modules/streams/streams.h"
#include "relay/pkg/probe/probe.h"
#include "support/log_capture.h"
#include "tests/unit/relay/streams/test_source.h"

namespace vidaro::streams {
namespace {

using testing::CountingConsumer;
using testing::Sources;

using testing::TestName;
using testing::TestSources;

TEST(Registry, ParseQuery) {
  auto q = ParseQuery("ffmpeg:rtsp://cam/s#video=mjpeg#input=myinput#audio#a=1=2#video=h264");
  EXPECT_EQ(q["video"], (std::vector<std::string>{"mjpeg", "h264"}));
  EXPECT_EQ(q["input"], (std::vector<std::string>{"myinput"}));
  EXPECT_EQ(q["audio"], (std::vector<std::string>{""}));
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1=2"}));
  EXPECT_EQ(q["ffmpeg:rtsp://cam/s"], (std::vector<std::string>{""}));
  EXPECT_EQ(q.size(), 5u);
  EXPECT_TRUE(ParseQuery("").empty());
  EXPECT_EQ(ParseQuery("=x")["=x"], (std::vector<std::string>{""}));
}

TEST(Registry, GetProducer) {
  TestSources().Add(TestName());
  struct Case {
    std::string source;
    std::string error;  // "" = a producer
  } cases[] = {
      {"test:" + TestName(), ""},
      {"alias:" + TestName(), ""},                        // redirected to the test scheme
      {"pass:x", "streams: unsupported scheme: pass:x"},  // empty redirect, no handler
      {"nobody:x#y", "streams: unsupported scheme: nobody:x#y"},
      {"no-colon", "streams: unsupported scheme: no-colon"},
      {":leading", "streams: unsupported scheme: :leading"},
      // The error goes back to the client and into the log: the password does not.
      {"nobody://admin:pw@cam/x#header=Cookie:s=1",
       "streams: unsupported scheme: nobody://admin:***@cam/x#header=Cookie:***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto p = GetProducer(c.source);
    if (c.error.empty()) {
      ASSERT_TRUE(p.ok()) << p.error().text();
      EXPECT_EQ(dynamic_cast<core::Info&>(*p.value()).GetSource(), "test:" + TestName());
      (void)p.value()->Stop();
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().text(), c.error);
    }
  }
}

TEST(Registry, NewValidatesAndReplaces) {
  ASSERT_TRUE(New(TestName(), {"test:a"}));
  EXPECT_EQ(New(TestName(), {"test:b", "test:with blank"}), nullptr);
  EXPECT_EQ(Get(TestName())->Sources(), (std::vector<std::string>{"test:a"}));
  auto first = Get(TestName());
  ASSERT_TRUE(New(TestName(), {"test:c", "test:d"}));
  EXPECT_NE(Get(TestName()), first);
  EXPECT_EQ(Get(TestName())->Sources(), (std::vector<std::string>{"test:c", "test:d"}));
  for (const char* bad : {"a b", "a\tb", "a\nb", "a\rb", "a\fb"}) {
    EXPECT_EQ(Validate(bad).error().text(), "streams: invalid dynamic source");
  }
  EXPECT_EQ(GetOrPatch({{"src", {TestName()}}}), Get(TestName()));
  EXPECT_EQ(GetOrPatch({{"src", {""}}}), nullptr);
  EXPECT_EQ(GetOrPatch({{"name", {TestName()}}}), nullptr);
  Delete(TestName());
}

// A stream made through the API takes the way of a list of texts; each way writes its two
// lines, in this order.
TEST(Registry, NewAndNewStreamLogTheWayTaken) {
  const std::string name = TestName();
  const std::string_view parts[] = {"%w", "创建流"};
  auto log = std::make_shared<tiltara::testing::LogCapture>();
  tiltara::app::SetLogWriter(log);
  ASSERT_TRUE(New(name, {"test:a", "test:b"}));
  EXPECT_EQ(log->Take(parts),
            (std::vector<std::string>{"开始创建流: " + name, "正在执行该函数5: %w", "2222: %w",
                                      "成功创建流: " + name}));
  struct Case {
    const char* name;
    nlohmann::json value;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"text", "test:a", {"正在执行该函数5: %w", "1111: %w"}},
      {"texts", {"test:a", "test:b"}, {"正在执行该函数5: %w", "2222: %w"}},
      {"values", nlohmann::json::array({"test:a", 1}), {"正在执行该函数5: %w", "3333: %w"}},
      {"map",
       {{"url", "test:a"}},
       {"正在执行该函数5: %w", "4444: %w", "正在执行该函数5: %w", "1111: %w"}},
      {"none", nullptr, {"正在执行该函数5: %w", "5555: %w"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(NewStream(c.value));
    EXPECT_EQ(log->Take(parts), c.lines);
  }
  tiltara::app::SetLogWriter(nullptr);
  Delete(name);
}

TEST(Registry, AddConsumerErrors) {
  auto board = TestSources().Add(TestName());
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    std::shared_ptr<core::Consumer> cons;
    std::string error;
  } cases[] = {
      {"codecs",
       {"test:" + TestName()},
       std::make_shared<CountingConsumer>("H264"),
       "streams: codecs not matched: video:JPEG => video:H264"},
      {"kind",
       {"test:" + TestName()},
       std::make_shared<CountingConsumer>("ANY", "audio"),
       "streams: codecs not matched: video:JPEG => audio:ANY"},
      {"dial",
       {"nobody:x", "nobody:x"},
       std::make_shared<CountingConsumer>(),
       "streams: unsupported scheme: nobody:x"},
      // The module is named once, before all producers' errors, whichever layer they come from.
      {"dial, mixed layers",
       {"test:" + TestName() + "-missing", "nobody:y"},
       std::make_shared<CountingConsumer>(),
       "streams: test: no source " + TestName() + "-missing, unsupported scheme: nobody:y"},
      {"no producers", {}, std::make_shared<CountingConsumer>(), "streams: unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = New(TestName(), c.sources);
    Status s = test::Await(stream->AddConsumerAsync(c.cons));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_TRUE(stream->consumers().empty());
    for (const auto& p : stream->producers()) EXPECT_EQ(p->state(), Producer::kNone);
  }
  // Producers dialed for nothing are stopped again.
  std::lock_guard lock(board->mu);
  EXPECT_EQ(board->dials, board->stops);
  Delete(TestName());
}

TEST(Registry, ConsumerDoesNotFeedItself) {
  TestSources().Add(TestName());
  auto stream = New(TestName(), {"test:" + TestName()});
  auto cons = std::make_shared<CountingConsumer>();
  cons->SetSource("test:" + TestName());
  Status s = test::Await(stream->AddConsumerAsync(cons));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "streams: unknown error");
  Delete(TestName());
}

TEST(Registry, ExternalProducerIsNeverStopped) {
  auto board = TestSources().Add(TestName());
  auto ext = TestSources().Dial("test:" + TestName());
  ASSERT_TRUE(ext.ok());
  auto stream = New(TestName(), {});
  stream->AddProducer(ext.value());
  auto cons = std::make_shared<CountingConsumer>();
  ASSERT_TRUE(test::Await(stream->AddConsumerAsync(cons)).ok());
  stream->RemoveConsumer(cons);
  EXPECT_EQ(stream->producers()[0]->state(), Producer::kExternal);
  {
    std::lock_guard lock(board->mu);
    EXPECT_EQ(board->stops, 0);
  }
  stream->RemoveProducer(ext.value());
  EXPECT_TRUE(stream->producers().empty());
  (void)ext.value()->Stop();
  Delete(TestName());
}

// A publisher that restarts is a new connection: the readers of the one that left go on with it,
// without being added again, and those that left meanwhile are not brought back.
TEST(Registry, ReadersOfALeavingPublisherMoveToTheNextOne) {
  auto board = TestSources().Add(TestName());
  auto stream = New(TestName(), {});
  auto first = TestSources().Dial("test:" + TestName());
  ASSERT_TRUE(first.ok());
  stream->AddProducer(first.value());
  auto stays = std::make_shared<CountingConsumer>();
  auto leaves = std::make_shared<CountingConsumer>();
  ASSERT_TRUE(test::Await(stream->AddConsumerAsync(stays)).ok());
  ASSERT_TRUE(test::Await(stream->AddConsumerAsync(leaves)).ok());
  std::thread run1([p = first.value()] { (void)p->Start(); });
  ASSERT_TRUE(stays->WaitPackets(3, 1));

  // The publisher goes: the server removes it, then its tracks close with it.
  stream->RemoveProducer(first.value());
  (void)first.value()->Stop();
  run1.join();
  stream->RemoveConsumer(leaves);
  const int left_with = leaves->received();

  auto second = TestSources().Dial("test:" + TestName());
  ASSERT_TRUE(second.ok());
  stream->AddProducer(second.value());
  std::thread run2([p = second.value()] { (void)p->Start(); });
  EXPECT_TRUE(stays->WaitPackets(3, 2));
  EXPECT_EQ(leaves->received(), left_with);
  auto j = stream->ToJSON();
  ASSERT_EQ(j["producers"].size(), 1u);
  EXPECT_EQ(j["producers"][0]["receivers"].size(), 1u);

  // A reader that arrives now shares the same track.
  auto late = std::make_shared<CountingConsumer>();
  ASSERT_TRUE(test::Await(stream->AddConsumerAsync(late)).ok());
  EXPECT_TRUE(late->WaitPackets(3, 2));
  EXPECT_TRUE(stays->WaitPackets(3, 2));
  stream->RemoveProducer(second.value());
  (void)second.value()->Stop();
  run2.join();
  stream->RemoveConsumer(stays);
  stream->RemoveConsumer(late);
  Delete(TestName());
}

TEST(Registry, ProbeListsTracksAndLeaves) {
  auto board = TestSources().Add(TestName());
  auto stream = New(TestName(), {"test:" + TestName()});
  auto probe = probe::NewProbe({{"video", {""}}, {"microphone", {"pcma,,copy"}}});
  auto medias = probe->GetMedias();
  ASSERT_EQ(medias.size(), 2u);
  EXPECT_EQ(medias[0]->String(), "video, sendonly, ANY");
  EXPECT_EQ(medias[1]->String(), "audio, recvonly, PCMA, ANY");
  ASSERT_TRUE(test::Await(stream->AddConsumerAsync(probe)).ok());
  auto j = stream->ToJSON();
  ASSERT_EQ(j["consumers"].size(), 1u);
  EXPECT_EQ(j["consumers"][0]["format_name"], "probe");
  EXPECT_EQ(j["consumers"][0]["senders"].size(), 1u);
  EXPECT_EQ(j["producers"][0]["receivers"].size(), 1u);
  stream->RemoveConsumer(probe);
  EXPECT_TRUE(board->WaitFor([](auto& b) { return b.running == 0 && b.stops == 1; }));
  Delete(TestName());
}

TEST(Registry, GraphOfSourceThatIsNotUtf8) {
  const std::string name = TestName() + "caf\xE9";
  auto board = TestSources().Add(name);
  auto stream = New(TestName(), {"test:" + name});
  ASSERT_TRUE(stream);
  auto cons = std::make_shared<CountingConsumer>();
  ASSERT_TRUE(test::Await(stream->AddConsumerAsync(cons)).ok());
  std::string dot;
  EXPECT_NO_THROW(dot = GraphDOT({TestName()}));
  EXPECT_NE(dot.find("source=test:" + TestName() + "caf\xEF\xBF\xBD"), std::string::npos) << dot;
  stream->RemoveConsumer(cons);
  EXPECT_TRUE(board->WaitFor([](auto& b) { return b.running == 0; }));
  Delete(TestName());
}

}  // namespace
}  // namespace vidaro::streams
