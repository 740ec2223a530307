// One chain for many readers: each packet goes through it once, every reader gets what it made
// in order, whatever its pace; gaps, repeats, late readers and trimming.
#include "relay/pkg/webrtc/shared_chain.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "relay/pkg/h264/rtp.h"

namespace vidaro::webrtc {
namespace {

using core::PacketPtr;

std::shared_ptr<core::Receiver> NewReceiver(const std::string& name = "H264") {
  auto codec = std::make_shared<core::Codec>();
  codec->Name = name;
  codec->ClockRate = 90000;
  codec->PayloadType = 96;
  return std::make_shared<core::Receiver>(std::make_shared<core::Media>(), codec);
}

PacketPtr In(uint16_t seq) {
  auto p = std::make_shared<core::Packet>();
  p->SequenceNumber = seq;
  p->Payload = {static_cast<uint8_t>(seq)};
  return p;
}

// Makes two packets of each one it takes, and counts what it takes.
struct Doubler {
  int calls = 0;
  SharedChain::Build build() {
    return [this](core::HandlerFunc out) -> core::HandlerFunc {
      return [this, out](const PacketPtr& p) {
        calls++;
        for (uint8_t half : {0, 1}) {
          auto m = std::make_shared<core::Packet>(*p);
          m->Payload.push_back(half);
          out(m);
        }
      };
    };
  }
};

struct Collect {
  std::vector<std::vector<uint8_t>> got;
  core::HandlerFunc fn() {
    return [this](const PacketPtr& p) { got.push_back(p->Payload); };
  }
};

std::vector<std::vector<uint8_t>> Expected(std::initializer_list<uint16_t> seqs) {
  std::vector<std::vector<uint8_t>> out;
  for (uint16_t s : seqs) {
    out.push_back({static_cast<uint8_t>(s), 0});
    out.push_back({static_cast<uint8_t>(s), 1});
  }
  return out;
}

TEST(SharedChain, EachPacketOnceEveryReaderInOrderAtItsOwnPace) {
  Doubler d;
  auto rx = NewReceiver();
  auto chain = SharedChain::For(*rx, "H264", d.build());
  ASSERT_TRUE(chain);
  SharedChain::Reader fast(chain), slow(chain), gappy(chain);
  Collect a, b, c;
  std::vector<PacketPtr> packets;
  for (uint16_t s = 1; s <= 8; s++) packets.push_back(In(s));

  for (const auto& p : packets) fast.Play(p, a.fn());
  for (const auto& p : packets) {
    if (p->SequenceNumber < 3 || p->SequenceNumber > 5) gappy.Play(p, c.fn());  // its queue dropped 3..5
  }
  for (const auto& p : packets) slow.Play(p, b.fn());
  slow.Play(packets[7], b.fn());  // the same packet again: nothing more

  EXPECT_EQ(d.calls, 8);
  EXPECT_EQ(a.got, Expected({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(b.got, a.got);
  EXPECT_EQ(c.got, Expected({1, 2, 6, 7, 8}));
  // Everything handed to every reader is let go (the newest stays until the next trim).
  for (uint16_t s = 9; s <= 60; s++) {
    auto p = In(s);
    for (auto* r : {&fast, &slow, &gappy}) r->Play(p, [](const PacketPtr&) {});
  }
  EXPECT_LT(chain->kept(), 40u);
}

TEST(SharedChain, LateReaderStartsWhereTheChainIsAndAWaitingOneHoldsUpToTheLimit) {
  Doubler d;
  auto rx = NewReceiver();
  auto chain = SharedChain::For(*rx, "H264", d.build());
  SharedChain::Reader first(chain);
  Collect a;
  for (uint16_t s = 1; s <= 3; s++) first.Play(In(s), a.fn());
  SharedChain::Reader late(chain);  // meets only packets offered from now on
  Collect b;
  auto p4 = In(4);
  late.Play(p4, b.fn());
  first.Play(p4, a.fn());
  EXPECT_EQ(b.got, Expected({4}));
  EXPECT_EQ(d.calls, 4);

  // `late` stops playing (a connection not yet up): entries are kept for it, up to the limit.
  for (size_t i = 0; i < chain->limit() + 100; i++) first.Play(In(static_cast<uint16_t>(i + 5)), a.fn());
  EXPECT_LE(chain->kept(), chain->limit());
  EXPECT_GE(chain->kept(), chain->limit() - 64);
}

TEST(SharedChain, OnePerReceiverAndKindWhileInUse) {
  Doubler d;
  auto rx1 = NewReceiver(), rx2 = NewReceiver();
  auto c1 = SharedChain::For(*rx1, "H264", d.build());
  EXPECT_EQ(SharedChain::For(*rx1, "H264", d.build()), c1);
  EXPECT_NE(SharedChain::For(*rx1, "H265", d.build()), c1);
  EXPECT_NE(SharedChain::For(*rx2, "H264", d.build()), c1);
  c1.reset();  // no reader or connection left: the next one makes a new chain
  EXPECT_TRUE(SharedChain::For(*rx1, "H264", d.build()));
  EXPECT_FALSE(SharedChain::For(*rx1, "none", [](core::HandlerFunc) { return core::HandlerFunc(); }));
}

TEST(SharedChain, ReadersOnThreadsOfTheirOwn) {
  Doubler d;
  auto rx = NewReceiver();
  auto chain = SharedChain::For(*rx, "H264", d.build());
  std::vector<PacketPtr> packets;
  for (uint16_t s = 0; s < 300; s++) packets.push_back(In(s));
  std::vector<Collect> got(4);
  std::vector<std::unique_ptr<SharedChain::Reader>> readers;
  for (size_t i = 0; i < got.size(); i++) readers.push_back(std::make_unique<SharedChain::Reader>(chain));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); i++) {
    threads.emplace_back([&packets, r = readers[i].get(), g = &got[i]] {
      for (const auto& p : packets) r->Play(p, g->fn());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(d.calls, 300);
  for (const auto& g : got) {
    ASSERT_EQ(g.got.size(), 600u);
    for (size_t i = 0; i < g.got.size(); i++) {
      EXPECT_EQ(g.got[i], (std::vector<uint8_t>{static_cast<uint8_t>(i / 2), static_cast<uint8_t>(i % 2)}));
    }
  }
}

// The real H.264 chain: three readers get what a private chain of their own would make.
TEST(SharedChain, SameAsAPrivateH264Chain) {
  auto rx = NewReceiver();
  const core::Codec source = *rx->codec();
  auto build = [&](core::HandlerFunc out) {
    return h264::RTPDepay(source, h264::RTPPay(1200, std::move(out)));
  };
  std::vector<PacketPtr> packets;
  uint16_t seq = 100;
  auto add = [&](std::vector<uint8_t> payload, bool marker, uint32_t ts) {
    auto p = std::make_shared<core::Packet>();
    p->SequenceNumber = seq++;
    p->Timestamp = ts;
    p->Marker = marker;
    p->Payload = std::move(payload);
    packets.push_back(p);
  };
  add({0x67, 0x42, 0xe0, 0x1f, 0xda}, false, 0);  // SPS
  add({0x68, 0xce, 0x3c, 0x80}, false, 0);        // PPS
  std::vector<uint8_t> idr(4000, 0x55);
  idr[0] = 0x65;
  // The IDR slice in FU-A fragments of 1000 bytes.
  for (size_t at = 1; at < idr.size(); at += 1000) {
    const bool start = at == 1, end = at + 1000 >= idr.size();
    const size_t n = std::min(idr.size(), at + 1000) - at;
    std::vector<uint8_t> fu(2 + n);
    fu[0] = 0x7c;
    fu[1] = static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | 5);
    for (size_t i = 0; i < n; i++) fu[2 + i] = idr[at + i];
    add(fu, end, 0);
  }
  add({0x41, 0x9a, 0x01, 0x02}, true, 3000);  // a P slice

  Collect own;
  auto private_chain = build(own.fn());
  for (const auto& p : packets) private_chain(p);
  ASSERT_FALSE(own.got.empty());

  auto chain = SharedChain::For(*rx, "H264", build);
  std::vector<std::unique_ptr<SharedChain::Reader>> readers;
  std::vector<Collect> got(3);
  for (int i = 0; i < 3; i++) readers.push_back(std::make_unique<SharedChain::Reader>(chain));
  for (const auto& p : packets) {
    for (int i = 0; i < 3; i++) readers[i]->Play(p, got[i].fn());
  }
  for (const auto& g : got) EXPECT_EQ(g.got, own.got);
}

}  // namespace
}  // namespace vidaro::webrtc
