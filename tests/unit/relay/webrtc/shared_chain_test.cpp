// One chain for many readers: each packet goes through it once, every reader gets what it made
// in order, whatever its pace; gaps, repeats, late readers and trimming.
#include "relay/pkg/webrtc/shared_chain.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "relay/pkg/h264/h264.h"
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

// Each a whole frame: after one, readers that parted may share the chain again.
PacketPtr In(uint16_t seq) {
  auto p = std::make_shared<core::Packet>();
  p->SequenceNumber = seq;
  p->Marker = true;
  p->Payload = {static_cast<uint8_t>(seq)};
  return p;
}

// Makes two packets of each one it takes, and counts what it takes.
struct Doubler {
  int calls = 0;
  SharedChain::Build build() {
    return [this](core::HandlerFunc out, SharedChain::Holds&) -> core::HandlerFunc {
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
  EXPECT_FALSE(SharedChain::For(*rx1, "none", [](core::HandlerFunc, SharedChain::Holds&) {
    return core::HandlerFunc();
  }));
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
  auto build = [&](core::HandlerFunc out, SharedChain::Holds& holds) {
    return h264::RTPDepay(source, h264::RTPPayHolding(1200, std::move(out), holds));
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
  SharedChain::Holds holds;
  auto private_chain = build(own.fn(), holds);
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

// What a reader is handed, less the sequence numbers (its track writes its own).
using Sent = std::vector<std::tuple<std::vector<uint8_t>, bool, uint32_t>>;
core::HandlerFunc Into(Sent& to) {
  return [&to](const PacketPtr& p) { to.emplace_back(p->Payload, p->Marker, p->Timestamp); };
}

// A camera's H.264: a key frame (parameter sets, the IDR slice) every `gop` frames, P slices
// between. Over RTP the slices over 1000 bytes go in FU-A fragments; as whole frames (AVCC)
// some key frames send their parameter sets in a packet of their own, and some find them at
// the end of the frame before (which the packetiser holds for them).
std::vector<PacketPtr> Camera(int frames, int gop, bool rtp, std::mt19937& rng) {
  std::vector<PacketPtr> out;
  uint16_t seq = 65000;  // wraps on the way
  auto add = [&](std::vector<uint8_t> payload, bool marker, uint32_t ts) {
    auto p = std::make_shared<core::Packet>();
    p->Version = rtp ? 2 : 0;
    p->SequenceNumber = seq++;
    p->Timestamp = ts;
    p->Marker = marker;
    p->Payload = std::move(payload);
    out.push_back(p);
  };
  auto avcc = [](std::initializer_list<const std::vector<uint8_t>*> units) {
    std::vector<uint8_t> b;
    for (const auto* u : units) {
      const size_t n = u->size();
      b.insert(b.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
      b.insert(b.end(), u->begin(), u->end());
    }
    return b;
  };
  const std::vector<uint8_t> sps = {0x67, 0x42, 0xe0, 0x1f, 0xda}, pps = {0x68, 0xce, 0x3c, 0x80};
  bool sets_sent = false;  // at the end of the frame before
  for (int f = 0; f < frames; f++) {
    const uint32_t ts = 3000u * static_cast<uint32_t>(f);
    const bool key = f % gop == 0;
    const size_t size = key ? 2500 + rng() % 2000 : 20 + rng() % 2500;
    std::vector<uint8_t> slice(size);
    for (auto& b : slice) b = static_cast<uint8_t>(rng());
    slice[0] = key ? 0x65 : 0x41;
    if (!rtp) {
      if (key && sets_sent) {
        add(avcc({&slice}), true, ts);
      } else if (!key && (f + 1) % gop == 0 && rng() % 2 == 0) {
        add(avcc({&slice, &sps, &pps}), true, ts);
      } else if (key && rng() % 2 == 0) {
        add(avcc({&sps, &pps}), true, ts);
        add(avcc({&slice}), true, ts);
      } else {
        add(key ? avcc({&sps, &pps, &slice}) : avcc({&slice}), true, ts);
      }
      sets_sent = !key && (out.back()->Payload.size() > slice.size() + 4);
      continue;
    }
    if (key) {
      add(sps, false, ts);
      add(pps, false, ts);
    }
    if (size <= 1000) {
      add(slice, true, ts);
      continue;
    }
    for (size_t at = 1; at < size; at += 1000) {
      const bool start = at == 1, end = at + 1000 >= size;
      const size_t n = std::min(size, at + 1000) - at;
      std::vector<uint8_t> fu{
          0x7c, static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (slice[0] & 0x1f))};
      fu.insert(fu.end(), slice.begin() + static_cast<long>(at),
                slice.begin() + static_cast<long>(at + n));
      add(fu, end, ts);
    }
  }
  return out;
}

// Where a sender queue that dropped may start again.
bool StartsKeyFrame(const core::Packet& p) {
  const auto& b = p.Payload;
  const uint8_t head = p.Version == 0 ? b[4] : b[0];
  if ((head & 0x1f) == 7 || (p.Version == 0 && (head & 0x1f) == 5)) return true;
  return p.Version != 0 && (b[0] & 0x1f) == 28 && (b[1] & 0x80) && (b[1] & 0x1f) == 5;
}

// The chain a connection makes for a camera over RTP, or for one of whole frames.
SharedChain::Build RealH264(const core::Codec& source, int* runs, bool rtp = true) {
  return [source, runs, rtp](core::HandlerFunc out,
                             SharedChain::Holds& holds) -> core::HandlerFunc {
    auto pay = h264::RTPPayHolding(1200, std::move(out), holds);
    auto chain = rtp ? h264::RTPDepay(source, pay) : h264::RepairAVCC(source, pay);
    return [chain, runs](const PacketPtr& p) {
      ++*runs;
      chain(p);
    };
  };
}

Sent Private(const SharedChain::Build& build, const std::vector<PacketPtr>& packets) {
  Sent got;
  SharedChain::Holds holds;
  auto chain = build(Into(got), holds);
  for (const auto& p : packets) chain(p);
  return got;
}

// A's queue overflows and drops p4, then plays the key frame p5 while B still holds p2..p4.
TEST(SharedChain, ALaggingReaderKeepsTheKeyFrameAnotherPlayedFirst) {
  auto rx = NewReceiver();
  int runs = 0;
  const auto build = RealH264(*rx->codec(), &runs);
  std::vector<PacketPtr> p;
  uint16_t seq = 1;
  for (uint8_t nal : {0x65, 0x41, 0x41, 0x41, 0x65, 0x41}) {
    auto q = std::make_shared<core::Packet>();
    q->SequenceNumber = seq;
    q->Timestamp = 3000u * seq++;
    q->Marker = true;
    q->Payload = {nal, 0x88, static_cast<uint8_t>(seq)};
    p.push_back(q);
  }
  auto chain = SharedChain::For(*rx, "H264", build);
  SharedChain::Reader a(chain), b(chain);
  Sent got_a, got_b;
  a.Play(p[0], Into(got_a));
  b.Play(p[0], Into(got_b));
  for (int i : {1, 2, 4}) a.Play(p[i], Into(got_a));
  for (int i : {1, 2, 3, 4, 5}) b.Play(p[i], Into(got_b));
  a.Play(p[5], Into(got_a));
  int own = 0;
  EXPECT_EQ(got_a, Private(RealH264(*rx->codec(), &own), {p[0], p[1], p[2], p[4], p[5]}));
  EXPECT_EQ(got_b, Private(RealH264(*rx->codec(), &own), p));
  EXPECT_LE(runs, 7);  // all but p4 made once (p5 may be made again on B's way)
}

// An access unit that ends with an SPS leaves it with the packetiser for the next frame: a
// reader that lost that frame, and one that joined at it, get what chains of their own make.
TEST(SharedChain, ParameterSetsHeldForTheNextFrameAreEachReadersOwn) {
  const std::vector<uint8_t> sps = {0x67, 0x42, 0x00, 0x1f};
  const std::vector<uint8_t> held_sps = {0x78, 0x00, 0x04, 0x67, 0x42, 0x00, 0x1f};
  for (const bool rtp : {false, true}) {
    SCOPED_TRACE(rtp ? "rtp" : "whole frames");
    std::vector<PacketPtr> f;
    for (uint8_t i = 0; i < 3; i++) {
      const std::vector<uint8_t> slice = {0x41, 0x9a, i};
      std::vector<uint8_t> payload;
      if (rtp) {  // a STAP-A of the slice and, in the first, the SPS after it
        payload = {0x78, 0x00, 0x03, 0x41, 0x9a, i};
        if (i == 0) payload.insert(payload.end(), {0x00, 0x04, 0x67, 0x42, 0x00, 0x1f});
      } else {
        payload = i == 0 ? h264::JoinNALU({slice, sps}) : h264::JoinNALU({slice});
      }
      auto q = std::make_shared<core::Packet>();
      q->Version = rtp ? 2 : 0;
      q->SequenceNumber = i;
      q->Timestamp = 3000u * i;
      q->Marker = true;
      q->Payload = std::move(payload);
      f.push_back(q);
    }
    auto rx = NewReceiver();
    int runs = 0;
    const auto build = RealH264(*rx->codec(), &runs, rtp);
    auto chain = SharedChain::For(*rx, "H264", build);
    SharedChain::Reader a(chain), b(chain);
    Sent got_a, got_b, got_c;
    a.Play(f[0], Into(got_a));
    b.Play(f[0], Into(got_b));
    SharedChain::Reader c(chain);  // joins at f1
    a.Play(f[1], Into(got_a));
    c.Play(f[1], Into(got_c));
    a.Play(f[2], Into(got_a));
    b.Play(f[2], Into(got_b));  // its queue dropped f1
    c.Play(f[2], Into(got_c));
    int own = 0;
    const auto mine = RealH264(*rx->codec(), &own, rtp);
    EXPECT_EQ(got_a, Private(mine, f));
    EXPECT_EQ(got_b, Private(mine, {f[0], f[2]}));
    EXPECT_EQ(got_c, Private(mine, {f[1], f[2]}));
    ASSERT_EQ(got_b.size(), 3u);
    EXPECT_EQ(std::get<0>(got_b[1]), held_sps);
    ASSERT_EQ(got_c.size(), 2u);
    EXPECT_EQ(std::get<0>(got_c[0]), (std::vector<uint8_t>{0x41, 0x9a, 0x01}));
  }
}

// Readers that join late, lag behind each other and lose packets anywhere (a fragment, the
// rest of a frame, whole frames up to a key frame) get what a chain of their own would make of
// the packets they met; readers that lose nothing share one run.
TEST(SharedChain, EveryReaderGetsWhatItsOwnChainWouldMake) {
  for (uint32_t seed = 1; seed <= 80; seed++) {
    const bool rtp = seed % 2 == 1;
    SCOPED_TRACE("seed " + std::to_string(seed) + (rtp ? " rtp" : " whole frames"));
    std::mt19937 rng(seed);
    auto rx = NewReceiver();
    int runs = 0;
    const auto build = RealH264(*rx->codec(), &runs, rtp);
    const auto packets = Camera(60, 12, rtp, rng);
    auto chain = SharedChain::For(*rx, "H264", build);
    ASSERT_TRUE(chain);

    struct Viewer {
      std::unique_ptr<SharedChain::Reader> reader;
      std::vector<PacketPtr> met;  // what its queue let through, in order
      size_t played = 0;
      Sent got;
    };
    std::vector<Viewer> viewers(5);
    for (size_t v = 0; v < viewers.size(); v++) {
      const size_t start = v < 2 ? 0 : rng() % (packets.size() / 2);
      bool skipping = false;
      for (size_t i = start; i < packets.size(); i++) {
        const auto& pk = packets[i];
        if (skipping && !StartsKeyFrame(*pk)) continue;
        skipping = false;
        const uint32_t roll = rng() % 100;
        if (v == 0) {  // keeps up: loses nothing
        } else if (roll < 3) {
          skipping = true;  // a full queue: up to the next key frame
          continue;
        } else if (roll < 6) {
          continue;  // one packet lost
        }
        viewers[v].met.push_back(pk);
      }
    }
    for (auto& v : viewers) v.reader = std::make_unique<SharedChain::Reader>(chain);
    // Each plays at its own pace: a random one takes its next packet.
    for (size_t left = 0;;) {
      left = 0;
      for (const auto& v : viewers) left += v.met.size() - v.played;
      if (left == 0) break;
      auto& v = viewers[rng() % viewers.size()];
      for (uint32_t n = rng() % 8; n > 0 && v.played < v.met.size(); n--) {
        v.reader->Play(v.met[v.played++], Into(v.got));
      }
    }
    for (size_t i = 0; i < viewers.size(); i++) {
      SCOPED_TRACE("viewer " + std::to_string(i));
      int own = 0;
      EXPECT_EQ(viewers[i].got, Private(RealH264(*rx->codec(), &own, rtp), viewers[i].met));
    }
    // The chain did not run once per viewer for every packet.
    EXPECT_LT(runs, static_cast<int>(packets.size() * 3));
  }
}

}  // namespace
}  // namespace vidaro::webrtc
