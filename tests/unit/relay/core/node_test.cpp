#include <gtest/gtest.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "relay/core/connection.h"
#include "relay/core/http.h"
#include "relay/core/id.h"
#include "relay/core/net.h"
#include "relay/core/node.h"

namespace vidaro::core {
namespace {

using namespace std::chrono_literals;

CodecPtr VideoCodec(std::string name, uint8_t pt = 96) {
  auto c = std::make_shared<Codec>();
  c->Name = std::move(name);
  c->ClockRate = 90000;
  c->PayloadType = pt;
  return c;
}

PacketPtr P(uint16_t seq, size_t size = 10) {
  auto p = std::make_shared<Packet>();
  p->SequenceNumber = seq;
  p->Payload.resize(size);
  return p;
}

TEST(Sender, QueueCapacityByKindAndPacketising) {
  struct Case {
    const char* name;
    CodecPtr codec;
    int64_t capacity;
    int64_t accepted;  // video refuses the packet after the last; audio takes it, evicting
  };
  const Case cases[] = {{"video_rtp", VideoCodec("H264"), 4096, 4096},
                        {"video_frames", VideoCodec("JPEG", kPayloadTypeRaw), 64, 64},
                        {"audio", VideoCodec("PCMA", 8), 128, 129},
                        {"unknown", VideoCodec("X"), 128, 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewSender(nullptr, c.codec);  // never started: nothing drains
    for (int64_t i = 0; i <= c.capacity; i++) s->Input(P(static_cast<uint16_t>(i)));
    // The counters keep what was accepted: a packet dropped later is not taken back out.
    EXPECT_EQ(s->packets.load(), c.accepted);
    EXPECT_EQ(s->drops.load(), 1);
    EXPECT_EQ(s->bytes.load(), c.accepted * 10);
    s->Close();
    s->Input(P(0));
    EXPECT_EQ(s->drops.load(), 2);  // a closed queue drops too
  }
}

TEST(Sender, DeliversInOrderAndDrainsAfterClose) {
  auto r = NewReceiver(nullptr, VideoCodec("H264"));
  auto s = NewSender(nullptr, r->codec());
  std::mutex mu;
  std::vector<uint16_t> got;
  s->Handler = [&](const PacketPtr& p) {
    std::lock_guard lock(mu);
    got.push_back(p->SequenceNumber);
  };
  EXPECT_EQ(s->State(), "new");
  s->HandleRTP(*r);
  EXPECT_EQ(s->State(), "connected");
  for (uint16_t i = 0; i < 500; i++) r->WriteRTP(P(i));
  s->Close();
  EXPECT_EQ(s->State(), "closed");
  auto waited = std::async(std::launch::async, [&] { s->Wait(); });
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  std::vector<uint16_t> want(500);
  for (uint16_t i = 0; i < 500; i++) want[i] = i;
  EXPECT_EQ(got, want);
  EXPECT_EQ(r->packets.load(), 500);
  EXPECT_EQ(r->bytes.load(), 5000);
}

TEST(Sender, StartAfterCloseStartsNothing) {
  auto s = NewSender(nullptr, VideoCodec("H264"));
  s->Close();
  s->Start();
  EXPECT_EQ(s->State(), "closed");
  s->Wait();  // returns at once: never started
}

TEST(Sender, OnePacketSharedByAllSenders) {
  auto r = NewReceiver(nullptr, VideoCodec("H264"));
  std::vector<std::shared_ptr<Sender>> senders;
  std::vector<const Packet*> seen(3);
  for (int i = 0; i < 3; i++) {
    auto s = NewSender(nullptr, r->codec());
    s->Handler = [&seen, i](const PacketPtr& p) { seen[i] = p.get(); };
    s->HandleRTP(*r);
    senders.push_back(s);
  }
  auto p = P(1);
  r->WriteRTP(p);
  for (auto& s : senders) s->Close();
  for (auto& s : senders) s->Wait();
  for (const auto* q : seen) EXPECT_EQ(q, p.get());
}

// Bursts offered one after another on one thread follow the receiver's children as they change
// in between, every child gets the very packet offered (the last one too), a wrapped Input sees
// only what is offered outside a batch, and a sender that left is not kept alive by what the
// thread offered to it before.
TEST(Sender, BurstsOnOneThreadFollowChangingChildren) {
  auto r = NewReceiver(nullptr, VideoCodec("H264"));
  struct Seen {
    std::vector<uint16_t> seqs;
    std::vector<const Packet*> packets;
  };
  Seen seen_a, seen_b, seen_w;
  auto record = [](Seen& seen) {
    return [&seen](const PacketPtr& p) {
      ASSERT_TRUE(p);
      seen.seqs.push_back(p->SequenceNumber);
      seen.packets.push_back(p.get());
    };
  };
  std::vector<PacketPtr> sent;
  auto burst = [&](std::initializer_list<uint16_t> seqs) {
    OfferBatch batch;
    for (uint16_t seq : seqs) {
      sent.push_back(P(seq));
      r->WriteRTP(sent.back());
    }
  };
  auto a = NewSender(nullptr, r->codec());
  a->Handler = record(seen_a);
  a->HandleRTP(*r);
  burst({1});
  burst({2});

  auto b = NewSender(nullptr, r->codec());
  b->Handler = record(seen_b);
  b->HandleRTP(*r);
  auto w = NewSender(nullptr, r->codec());
  w->Handler = record(seen_w);
  std::vector<uint16_t> wrapped;
  w->Input = [&wrapped, offer = w->Input](const PacketPtr& p) {
    wrapped.push_back(p->SequenceNumber);
    offer(p);
  };
  w->HandleRTP(*r);
  burst({3});
  burst({4, 5});

  std::weak_ptr<Sender> left = b;
  b->Close();
  b->Wait();
  b.reset();
  EXPECT_TRUE(left.expired());
  burst({6});
  // Outside a batch a packet goes through each child's Input, wrapped or not.
  sent.push_back(P(7));
  r->WriteRTP(sent.back());

  for (auto* s : {a.get(), w.get()}) {
    s->Close();
    s->Wait();
  }
  auto packets_of = [&](size_t from, size_t to) {
    std::vector<const Packet*> out;
    for (size_t i = from; i < to; i++) out.push_back(sent[i].get());
    return out;
  };
  EXPECT_EQ(seen_a.seqs, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(seen_a.packets, packets_of(0, 7));
  EXPECT_EQ(seen_b.seqs, (std::vector<uint16_t>{3, 4, 5}));
  EXPECT_EQ(seen_b.packets, packets_of(2, 5));
  EXPECT_EQ(seen_w.seqs, (std::vector<uint16_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(seen_w.packets, packets_of(2, 7));
  // A producer's burst, even of one packet, is one offer that passes the wrapper by.
  EXPECT_EQ(wrapped, (std::vector<uint16_t>{7}));
}

// Many senders share drain tasks: each still gets every packet in order, bursts under an
// OfferBatch included, and a handler that throws stops only its own sender.
TEST(Sender, SharedDrainsKeepOrderAndIsolateAFailingHandler) {
  constexpr int kSenders = 100, kPackets = 300, kFailing = 5;
  auto r = NewReceiver(nullptr, VideoCodec("H264"));
  std::vector<std::shared_ptr<Sender>> senders;
  std::vector<std::vector<uint16_t>> got(kSenders);
  std::vector<std::mutex> mus(kSenders);
  for (int i = 0; i < kSenders; i++) {
    auto s = NewSender(nullptr, r->codec());
    s->Handler = [&, i](const PacketPtr& p) {
      if (i == kFailing) throw std::runtime_error("stage failed");
      std::lock_guard lock(mus[i]);
      got[i].push_back(p->SequenceNumber);
    };
    s->HandleRTP(*r);
    senders.push_back(s);
  }
  for (uint16_t i = 0; i < kPackets / 2; i++) r->WriteRTP(P(i));
  for (uint16_t i = kPackets / 2; i < kPackets; i += 10) {
    OfferBatch batch;
    for (uint16_t j = i; j < i + 10; j++) r->WriteRTP(P(j));
  }
  std::vector<uint16_t> want(kPackets);
  for (uint16_t i = 0; i < kPackets; i++) want[i] = i;
  for (int i = 0; i < kSenders; i++) {
    senders[i]->Close();
    if (i == kFailing) continue;  // its drain ended with the throw
    auto waited = std::async(std::launch::async, [&] { senders[i]->Wait(); });
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready) << "sender " << i;
    std::lock_guard lock(mus[i]);
    EXPECT_EQ(got[i], want) << "sender " << i;
  }
}

// A network producer on an I/O thread offers bursts to two tracks: every sender, one behind a
// converter node too, gets every packet in order, and a pulled sender's `ready` fires once while
// nothing takes.
TEST(Sender, BurstsFromAnIoThreadKeepOrderAndWakeAPulledSenderOnce) {
  constexpr int kSenders = 20, kPackets = 300, kBurst = 10;
  auto r = NewReceiver(nullptr, VideoCodec("H264"));
  auto middle = NewReceiver(nullptr, VideoCodec("H264"));
  r->AppendChild(middle);
  std::vector<std::shared_ptr<Sender>> started;
  std::vector<std::vector<uint16_t>> got(kSenders + 1);
  for (int i = 0; i <= kSenders; i++) {
    auto s = NewSender(nullptr, r->codec());
    s->Handler = [&got, i](const PacketPtr& p) { got[i].push_back(p->SequenceNumber); };
    s->HandleRTP(i == kSenders ? *middle : *r);
    started.push_back(s);
  }
  // A second track written in between, as a demultiplexer interleaves tracks (video: a queue
  // long enough that nothing drops).
  auto second = NewReceiver(nullptr, VideoCodec("H265"));
  std::vector<uint16_t> second_got;
  auto listener = NewSender(nullptr, second->codec());
  listener->Handler = [&second_got](const PacketPtr& p) {
    second_got.push_back(p->SequenceNumber);
  };
  listener->HandleRTP(*second);
  started.push_back(listener);
  got.emplace_back();
  auto pulled = NewSender(nullptr, r->codec())->WithParent(*r);
  std::atomic<int> readies{0};
  pulled->Pull([&] { readies++; });

  std::vector<PacketPtr> packets;
  for (uint16_t i = 0; i < kPackets; i++) packets.push_back(P(i));
  std::promise<void> offered;
  std::function<void(size_t)> step = [&](size_t at) {
    {
      OfferBatch batch;
      for (size_t i = at; i < at + kBurst; i++) {
        r->WriteRTP(packets[i]);
        second->WriteRTP(packets[i]);
      }
    }
    const size_t next = at + kBurst;
    if (next == packets.size()) {
      offered.set_value();
      return;
    }
    boost::asio::defer(IoContext(), [&step, next] { step(next); });
  };
  boost::asio::post(IoContext(), [&step] { step(0); });
  ASSERT_EQ(offered.get_future().wait_for(5s), std::future_status::ready);

  std::vector<uint16_t> want(kPackets);
  for (uint16_t i = 0; i < kPackets; i++) want[i] = i;
  for (size_t i = 0; i < started.size(); i++) {
    started[i]->Close();
    auto waited = std::async(std::launch::async, [&] { started[i]->Wait(); });
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready) << "sender " << i;
    if (started[i] != listener) {
      EXPECT_EQ(got[i], want) << "sender " << i;
    }
  }
  EXPECT_EQ(second_got, want);
  EXPECT_EQ(readies.load(), 1);
  std::vector<PacketPtr> taken;
  EXPECT_TRUE(pulled->Take(taken));
  ASSERT_EQ(taken.size(), packets.size());
  for (size_t i = 0; i < taken.size(); i++) EXPECT_EQ(taken[i], packets[i]);
  pulled->Close();
}

// Producers on plain threads and on I/O tasks offer bursts to the same senders at once, so
// drains run on the offering threads and hand over to each other: each sender still runs one
// drain at a time and gets every packet, each producer's in order.
TEST(Sender, DrainsOnOfferingThreadsStayOneAtATimeAndInOrder) {
  constexpr int kSenders = 8, kProducers = 4, kPackets = 900, kBurst = 6;
  auto r = NewReceiver(nullptr, VideoCodec("H264"));
  struct Seen {
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::vector<uint32_t>> by_producer = std::vector<std::vector<uint32_t>>(kProducers);
  };
  std::vector<Seen> seen(kSenders);
  std::vector<std::shared_ptr<Sender>> senders;
  for (int i = 0; i < kSenders; i++) {
    auto s = NewSender(nullptr, r->codec());
    Seen* mine = &seen[i];
    s->Handler = [mine](const PacketPtr& p) {
      if (mine->running.fetch_add(1) != 0) mine->overlapped = true;
      mine->by_producer[p->SSRC].push_back(p->Timestamp);
      mine->running.fetch_sub(1);
    };
    s->HandleRTP(*r);
    senders.push_back(s);
  }
  auto packet = [](uint32_t producer, uint32_t n) {
    auto p = std::make_shared<Packet>();
    p->SSRC = producer;
    p->Timestamp = n;
    p->Payload.resize(10);
    return PacketPtr(p);
  };
  auto burst = [&](uint32_t producer, int at) {
    OfferBatch batch;
    for (int i = at; i < at + kBurst; i++) r->WriteRTP(packet(producer, static_cast<uint32_t>(i)));
  };
  std::vector<std::promise<void>> done(kProducers);
  std::vector<std::function<void(int)>> steps(kProducers);
  std::vector<std::thread> threads;
  for (int k = 0; k < kProducers; k++) {
    if (k % 2 == 0) {  // a pipe reader's own thread
      threads.emplace_back([&, k] {
        for (int at = 0; at < kPackets; at += kBurst) burst(static_cast<uint32_t>(k), at);
        done[k].set_value();
      });
      continue;
    }
    steps[k] = [&, k](int at) {  // a socket's read loop on the I/O pool
      burst(static_cast<uint32_t>(k), at);
      const int next = at + kBurst;
      if (next == kPackets) return done[k].set_value();
      boost::asio::defer(ThisIoContext(), [&steps, k, next] { steps[k](next); });
    };
    boost::asio::post(IoContext(), [&steps, k] { steps[k](0); });
  }
  for (auto& d : done) ASSERT_EQ(d.get_future().wait_for(5s), std::future_status::ready);
  for (auto& t : threads) t.join();

  std::vector<uint32_t> want(kPackets);
  for (int i = 0; i < kPackets; i++) want[i] = static_cast<uint32_t>(i);
  for (int i = 0; i < kSenders; i++) {
    senders[i]->Close();
    auto waited = std::async(std::launch::async, [&] { senders[i]->Wait(); });
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready) << "sender " << i;
    EXPECT_FALSE(seen[i].overlapped) << "sender " << i;
    EXPECT_EQ(senders[i]->drops.load(), 0);
    for (int k = 0; k < kProducers; k++) {
      EXPECT_EQ(seen[i].by_producer[k], want) << "sender " << i << ", producer " << k;
    }
  }
}

// Handlers that offer again, to their own receiver (a loop that never ends by itself), to
// another receiver and straight to another sender: nothing deadlocks, the producer's write
// returns while the loop goes on elsewhere, and everything arrives in order.
TEST(Sender, HandlersThatOfferAgainNeitherDeadlockNorHoldTheProducer) {
  auto r = NewReceiver(nullptr, VideoCodec("H264"));
  auto next = NewReceiver(nullptr, VideoCodec("H264"));
  auto looping = NewSender(nullptr, r->codec());
  auto relayed = NewSender(nullptr, r->codec());  // under `next`
  auto direct = NewSender(nullptr, r->codec());   // offered to by `relayed`'s handler
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> got_looping, got_relayed, got_direct;
  std::atomic<bool> stop{false};
  auto packet = [](uint32_t n) {
    auto p = std::make_shared<Packet>();
    p->Timestamp = n;
    p->Payload.resize(10);
    return PacketPtr(p);
  };
  looping->Handler = [&](const PacketPtr& p) {
    {
      std::lock_guard lock(mu);
      got_looping.push_back(p->Timestamp);
    }
    cv.notify_all();
    next->WriteRTP(p);
    if (!stop) r->WriteRTP(packet(p->Timestamp + 1));
  };
  relayed->Handler = [&](const PacketPtr& p) {
    {
      std::lock_guard lock(mu);
      got_relayed.push_back(p->Timestamp);
    }
    direct->Input(p);
  };
  direct->Handler = [&](const PacketPtr& p) {
    std::lock_guard lock(mu);
    got_direct.push_back(p->Timestamp);
  };
  looping->HandleRTP(*r);
  relayed->HandleRTP(*next);
  direct->Start();

  auto wrote = std::async(std::launch::async, [&] { r->WriteRTP(packet(0)); });
  ASSERT_EQ(wrote.wait_for(5s), std::future_status::ready);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got_looping.size() >= 2000; }));
  }
  stop = true;
  for (const auto& s : {looping, relayed, direct}) {
    // Closed in the order packets flow, each once the one before has delivered all.
    s->Close();
    auto waited = std::async(std::launch::async, [&] { s->Wait(); });
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  }
  std::lock_guard lock(mu);
  std::vector<uint32_t> want(got_looping.size());
  for (size_t i = 0; i < want.size(); i++) want[i] = static_cast<uint32_t>(i);
  EXPECT_EQ(got_looping, want);
  EXPECT_EQ(got_relayed, want);
  EXPECT_EQ(got_direct, want);
}

// A handler that may block is drained on the worker pool: while it blocks, the producer's
// writes return, and neither the producer's thread nor an I/O thread runs it.
TEST(Sender, BlockingHandlerDrainsOnWorkersWithoutHoldingTheProducer) {
  constexpr int kPackets = 50;
  auto r = NewReceiver(nullptr, VideoCodec("PCMA", 8));
  auto s = NewSender(nullptr, r->codec());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<uint16_t> got;
  std::set<std::thread::id> threads;
  bool on_io = false;
  s->Handler = [&](const PacketPtr& p) {
    released.wait();
    std::lock_guard lock(mu);
    got.push_back(p->SequenceNumber);
    threads.insert(std::this_thread::get_id());
    on_io = on_io || OnIoThread();
  };
  s->Bind(*r);
  s->Start(Sender::Drain::kWorkers);
  std::thread::id producer;
  auto wrote = std::async(std::launch::async, [&] {
    producer = std::this_thread::get_id();
    for (uint16_t i = 0; i < kPackets; i++) r->WriteRTP(P(i));
  });
  const bool returned = wrote.wait_for(5s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(returned);
  s->Close();
  auto waited = std::async(std::launch::async, [&] { s->Wait(); });
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  std::lock_guard lock(mu);
  std::vector<uint16_t> want(kPackets);
  for (uint16_t i = 0; i < kPackets; i++) want[i] = i;
  EXPECT_EQ(got, want);
  EXPECT_FALSE(threads.count(producer));
  EXPECT_FALSE(on_io);
}

TEST(Node, ClosingReceiverDetachesEverySender) {
  auto r = NewReceiver(nullptr, VideoCodec("H264"));
  std::vector<std::shared_ptr<Sender>> senders;
  for (int i = 0; i < 3; i++) senders.push_back(NewSender(nullptr, r->codec())->WithParent(*r));
  EXPECT_EQ(r->Senders().size(), 1u);
  r->Close();
  EXPECT_TRUE(r->Senders().empty());
  for (auto& s : senders) EXPECT_EQ(s->State(), "closed");
}

TEST(Node, LastSenderLeavingClosesTheNodeAbove) {
  // receiver -> middle (a converter hanging under it) -> sender
  auto r = NewReceiver(nullptr, VideoCodec("H264"));
  auto middle = NewReceiver(nullptr, VideoCodec("H264"));
  r->AppendChild(middle);
  auto s = NewSender(nullptr, middle->codec())->WithParent(*middle);
  s->Close();
  EXPECT_TRUE(middle->Senders().empty());
  EXPECT_TRUE(r->Senders().empty());  // middle left r when its last child left
}

TEST(Node, ReplaceMovesSendersToTheNewTrack) {
  auto old_track = NewReceiver(nullptr, VideoCodec("H264"));
  auto new_track = NewReceiver(nullptr, VideoCodec("H264"));
  auto s = NewSender(nullptr, old_track->codec());
  s->Bind(*old_track);
  old_track->Replace(*new_track);
  EXPECT_TRUE(old_track->Senders().empty());
  ASSERT_EQ(new_track->GetChilds()->size(), 1u);
  EXPECT_EQ(s->Parent().get(), new_track.get());
  new_track->WriteRTP(P(1));
  EXPECT_EQ(s->packets.load(), 1);
  s->Close();
}

TEST(Node, JSONForms) {
  auto r = NewReceiver(nullptr, VideoCodec("H264"));
  auto s = NewSender(nullptr, r->codec())->WithParent(*r);
  r->WriteRTP(P(1, 7));
  auto rj = r->ToJSON();
  EXPECT_EQ(rj["childs"], nlohmann::ordered_json::array({s->id()}));
  EXPECT_EQ(rj["bytes"], 7);
  auto sj = s->ToJSON();
  EXPECT_EQ(sj["parent"], r->id());
  EXPECT_FALSE(sj.contains("drops"));
  s->Close();
  EXPECT_FALSE(r->ToJSON().contains("childs"));
}

TEST(NewID, CountsUpWithoutRepeats) {
  uint32_t a = NewID(), b = NewID();
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
}

TEST(Connection, WithRequestOfForwardedUpgrade) {
  Connection c;
  Request r;
  r.remote_addr = "127.0.0.1:5000";
  r.header.Add("Upgrade", "websocket");
  r.header.Add("X-Forwarded-For", "203.0.113.9");
  r.header.Add("User-Agent", "player");
  c.WithRequest(r);
  EXPECT_EQ(c.Protocol, "ws");
  EXPECT_EQ(c.RemoteAddr, "127.0.0.1:5000 forwarded 203.0.113.9");
  EXPECT_EQ(c.UserAgent, "player");
  c.SetRemoteAddr("10.0.0.1");
  EXPECT_EQ(c.RemoteAddr, "127.0.0.1:5000 forwarded 203.0.113.9 forwarded 10.0.0.1");
}

TEST(Connection, TrackPerCodecRecordAndStopClosesAll) {
  struct Closing : Closer {
    Status Close() override {
      closed = true;
      return Error("already closed");
    }
    bool closed = false;
  };
  Connection c;
  auto transport = std::make_shared<Closing>();
  c.Transport = transport;
  auto codec = VideoCodec("H264");
  auto same = VideoCodec("H264");  // equal but another record
  auto t1 = c.GetTrack(nullptr, codec);
  auto t2 = c.GetTrack(nullptr, codec);
  auto t3 = c.GetTrack(nullptr, same);
  EXPECT_EQ(*t1, *t2);
  EXPECT_NE(*t1, *t3);
  auto s = NewSender(nullptr, codec)->WithParent(**t1);
  c.AddSender(NewSender(nullptr, codec));
  c.FormatName = "probe";
  auto j = c.ToJSON();
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_EQ(j["format_name"], "probe");
  EXPECT_EQ(j["receivers"].size(), 2u);
  Status st = c.Stop();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "already closed");
  EXPECT_TRUE(transport->closed);
  EXPECT_EQ(s->State(), "closed");
  EXPECT_EQ(c.GetSenders()[0]->State(), "closed");
}

TEST(Mode, Names) {
  EXPECT_EQ(ModeString(1), "active producer");
  EXPECT_EQ(ModeString(4), "active consumer");
  EXPECT_EQ(ModeString(9), "unknown");
}

}  // namespace
}  // namespace vidaro::core
