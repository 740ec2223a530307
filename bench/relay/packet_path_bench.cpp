// The packet path: a receiver fans each packet out to N started senders, whose drains hand
// it to a counting handler. Reports packets and bytes delivered per second of wall time and per
// second of process CPU time (the cost per core), beside a reference measured in the same run:
// the same packets pushed through N plain mutex+deque queues and popped on one thread, with no
// hand-over between threads. `burst` packets are offered under one OfferBatch, as a producer
// does with what one socket read brought (1: each packet on its own). `io` 0 offers from a
// thread of its own, as a pipe or process producer does; `io` 1 runs the producer as a task on
// the I/O pool, one burst per step and the next step deferred, as a network producer's read
// loop does, round after round on one context.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "relay/core/net.h"
#include "relay/core/node.h"

namespace {

using vidaro::core::Codec;
using vidaro::core::IoContext;
using vidaro::core::NewReceiver;
using vidaro::core::NewSender;
using vidaro::core::OfferBatch;
using vidaro::core::Packet;
using vidaro::core::PacketPtr;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Packets per CPU-second through `senders` mutex+deque queues: every packet pushed to each
// queue, then each queue popped empty, all on this thread.
double ReferencePerCpuSecond(const std::vector<PacketPtr>& packets, int senders, int rounds) {
  struct Queue {
    std::mutex mu;
    std::deque<PacketPtr> q;
  };
  std::vector<Queue> queues(static_cast<size_t>(senders));
  int64_t delivered = 0, bytes = 0;
  const double cpu0 = CpuSeconds();
  for (int r = 0; r < rounds; r++) {
    for (const auto& p : packets) {
      for (auto& q : queues) {
        std::lock_guard lock(q.mu);
        q.q.push_back(p);
      }
    }
    for (auto& q : queues) {
      std::lock_guard lock(q.mu);
      for (; !q.q.empty(); q.q.pop_front()) {
        bytes += static_cast<int64_t>(q.q.front()->Payload.size());
        delivered++;
      }
    }
  }
  const double cpu = CpuSeconds() - cpu0;
  benchmark::DoNotOptimize(bytes);
  return static_cast<double>(delivered) / cpu;
}

void BM_ReceiverToSenders(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  const size_t payload = static_cast<size_t>(state.range(1));
  const int burst = static_cast<int>(state.range(2));
  const bool on_io = state.range(3) != 0;
  constexpr int kBatch = 1024;  // well under the 4096-packet queue: nothing drops

  auto codec = std::make_shared<Codec>(Codec{"H264", 90000, 0, "", 96});
  auto receiver = NewReceiver(nullptr, codec);
  // One counter per handler, apart, so the handlers do not contend with each other.
  struct alignas(64) Count {
    std::atomic<int64_t> packets{0};
    std::atomic<int64_t> bytes{0};
  };
  std::vector<Count> counts(static_cast<size_t>(senders));
  // Each handler reports once when it has its share of the batch, so the benchmark's own wait
  // costs no CPU.
  std::atomic<int64_t> target{0};
  std::atomic<int> finished{0};
  auto delivered = [&counts] {
    int64_t n = 0;
    for (const auto& c : counts) n += c.packets.load(std::memory_order_acquire);
    return n;
  };
  std::vector<std::shared_ptr<vidaro::core::Sender>> list;
  for (int i = 0; i < senders; i++) {
    auto s = NewSender(nullptr, codec);
    Count* c = &counts[static_cast<size_t>(i)];
    // One drain at a time runs a sender's handler: its counters have a single writer.
    s->Handler = [c, &target, &finished](const PacketPtr& p) {
      c->bytes.store(c->bytes.load(std::memory_order_relaxed) +
                         static_cast<int64_t>(p->Payload.size()),
                     std::memory_order_relaxed);
      const int64_t n = c->packets.load(std::memory_order_relaxed) + 1;
      c->packets.store(n, std::memory_order_release);
      if (n == target.load(std::memory_order_acquire)) {
        finished.fetch_add(1, std::memory_order_release);
        finished.notify_one();
      }
    };
    s->HandleRTP(*receiver);
    list.push_back(s);
  }
  std::vector<PacketPtr> packets;
  for (int i = 0; i < kBatch; i++) {
    auto p = std::make_shared<Packet>();
    p->SequenceNumber = static_cast<uint16_t>(i);
    p->Payload.resize(payload);
    packets.push_back(p);
  }

  // Offers the burst at `at`; returns where the next one starts.
  auto offer = [&](size_t at) {
    OfferBatch batch;
    const size_t end = std::min(packets.size(), at + static_cast<size_t>(burst));
    for (size_t i = at; i < end; i++) receiver->WriteRTP(packets[i]);
    return end;
  };
  int rounds_left = 0;  // io: the producer's own, set before it is posted
  std::function<void(size_t)> step = [&](size_t at) {
    size_t next = offer(at);
    if (next == packets.size() && --rounds_left > 0) next = 0;
    // The next read of a socket's loop runs on the socket's own context, so on this thread.
    if (next < packets.size()) {
      boost::asio::defer(vidaro::core::ThisIoContext(), [&step, next] { step(next); });
    }
  };

  // A socket's read loop keeps its context for good and goes on from read to read without a
  // hand-over to another thread: with `io`, the rounds of a run follow each other on one context
  // and the benchmark's thread waits once for all of them. The I/O pool runs in every row, as in
  // the program: a process of one thread would skip the atomic reference counts.
  auto& source_context = IoContext();
  int round = 0, waits = 0;
  auto run_rounds = [&](int n) {
    round += n;
    waits++;
    target.store(static_cast<int64_t>(kBatch) * round, std::memory_order_release);
    if (on_io) {
      rounds_left = n;
      boost::asio::post(source_context, [&step] { step(0); });
    } else {
      for (size_t at = 0; at < packets.size();) at = offer(at);
    }
    for (int f = finished.load(); f < senders * waits; f = finished.load()) finished.wait(f);
  };
  // One round unmeasured, so the queues have grown to what they hold: the steady state.
  run_rounds(1);
  const int64_t warm = delivered();
  int64_t warm_bytes = 0;
  for (const auto& c : counts) warm_bytes += c.bytes.load();

  const double cpu0 = CpuSeconds();
  if (on_io) {
    const auto rounds = state.max_iterations;
    while (state.KeepRunningBatch(rounds)) run_rounds(static_cast<int>(rounds));
  } else {
    for (auto _ : state) run_rounds(1);
  }
  const double cpu = CpuSeconds() - cpu0;

  int64_t drops = 0;
  for (auto& s : list) drops += s->drops.load();
  receiver->Close();
  for (auto& s : list) s->Wait();

  int64_t total_bytes = -warm_bytes;
  for (const auto& c : counts) total_bytes += c.bytes.load();
  const int64_t measured = delivered() - warm;
  state.SetItemsProcessed(measured);
  state.SetBytesProcessed(total_bytes);
  state.counters["drops"] = static_cast<double>(drops);
  const double per_cpu = static_cast<double>(measured) / cpu;
  const double reference = ReferencePerCpuSecond(packets, senders, std::max(1, round - 1));
  state.counters["pkts_per_cpu_s"] = per_cpu;
  state.counters["ref_pkts_per_cpu_s"] = reference;
  state.counters["ratio"] = per_cpu / reference;
  state.counters["bytes_per_cpu_s"] = static_cast<double>(total_bytes) / cpu;
}

BENCHMARK(BM_ReceiverToSenders)
    ->ArgNames({"senders", "payload", "burst", "io"})
    ->ArgsProduct({{1, 16, 256, 1024}, {1200}, {1, 16}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
