// 2000 WebSocket clients on one MJPEG stream of a relay in this process: every client gets
// pictures, a client that stops reading slows nobody and its queue stays bounded, the thread
// count does not grow with the clients, and a request is answered meanwhile.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "load/camera.h"
#include "load/counts.h"
#include "relay/core/awaitable.h"
#include "relay/core/net.h"
#include "relay/core/node.h"
#include "relay/modules/streams/streams.h"

namespace vidaro {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using core::kTuple;

const int kClients = std::getenv("LOAD_CLIENTS") ? std::atoi(std::getenv("LOAD_CLIENTS")) : 2000;

struct Board {
  std::vector<std::atomic<int>> pictures = std::vector<std::atomic<int>>(kClients);
  std::atomic<int> failed{0};
  std::atomic<bool> done{false};
  std::atomic<int> running{0};
};

asio::awaitable<void> Client(uint16_t port, Board* b, int i, bool stall) {
  struct Running {  // every client ends on its own before the test leaves
    explicit Running(Board* b) : b(b) { b->running++; }
    ~Running() { b->running--; }
    Board* b;
  } running(b);
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(ex);
  beast::get_lowest_layer(ws).expires_after(60s);
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) {
    b->failed++;
    co_return;
  }
  if (auto [hec] = co_await ws.async_handshake("127.0.0.1", "/api/ws?src=cam", kTuple); hec) {
    b->failed++;
    co_return;
  }
  beast::get_lowest_layer(ws).expires_never();
  std::string hello = R"({"type":"mjpeg"})";
  if (auto [wec, n] = co_await ws.async_write(asio::buffer(hello), kTuple); wec) {
    b->failed++;
    co_return;
  }
  beast::flat_buffer buf;
  while (!b->done) {
    buf.clear();
    beast::get_lowest_layer(ws).expires_after(20s);
    auto [rec, n] = co_await ws.async_read(buf, kTuple);
    if (rec) {
      if (!b->done) b->failed++;
      co_return;
    }
    if (ws.got_binary()) b->pictures[i]++;
    if (stall && b->pictures[i] > 0) {
      // Stops reading for good: the relay must neither wait for it nor queue without bound.
      asio::steady_timer t(ex);
      while (!b->done) {
        t.expires_after(50ms);
        co_await t.async_wait(kTuple);
      }
    }
  }
  beast::get_lowest_layer(ws).close();
}

using load::Threads;
using load::WaitFor;

TEST(Load, TwoThousandWebSocketClientsOnOneStream) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 3 * kClients + 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GE(lim.rlim_cur, static_cast<rlim_t>(2 * kClients + 256)) << "descriptor limit too low";

  const uint16_t port = load::ServeCamera();
  ASSERT_NE(port, 0);

  Board board;
  asio::io_context clients;
  auto work = asio::make_work_guard(clients);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; i++) runners.emplace_back([&] { clients.run(); });

  asio::co_spawn(asio::make_strand(clients), Client(port, &board, 0, false), asio::detached);
  ASSERT_TRUE(WaitFor([&] { return board.pictures[0] >= 3; }, 30s));
  const size_t threads_one = Threads();

  const int stalled = kClients - 1;
  for (int i = 1; i < kClients; i++) {
    asio::co_spawn(asio::make_strand(clients), Client(port, &board, i, i == stalled), asio::detached);
  }
  auto all_have = [&](int n) {
    for (int i = 0; i < kClients; i++) {
      if (i != stalled && board.pictures[i] < n) return false;
    }
    return board.pictures[stalled] >= 1;
  };
  EXPECT_TRUE(WaitFor([&] { return all_have(3); }, 120s));
  EXPECT_EQ(board.failed.load(), 0);
  EXPECT_LE(Threads(), threads_one + 4);

  // A request while 2000 streams are served is answered (the deadline only bounds the test).
  core::HttpCall call;
  call.url = "http://127.0.0.1:" + std::to_string(port) + "/api";
  call.timeout = 10s;
  auto answer = core::FetchBlocking(call);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 200u);

  // The others keep receiving while one reads nothing; its queue stays within its bounds.
  std::vector<int> before(kClients);
  for (int i = 0; i < kClients; i++) before[i] = board.pictures[i];
  EXPECT_TRUE(WaitFor(
      [&] {
        for (int i = 0; i < kClients; i++) {
          if (i != stalled && board.pictures[i] < before[i] + 10) return false;
        }
        return true;
      },
      120s));
  size_t most = 0;
  for (const auto& c : streams::Get("cam")->consumers()) {
    auto* conn = dynamic_cast<core::Connection*>(c.get());
    if (!conn) continue;
    for (const auto& s : conn->GetSenders()) {
      most = std::max(most, s->queued_bytes());
      EXPECT_LE(s->queued_bytes(), core::Sender::QueueBytes(*s->codec()));
    }
  }
  EXPECT_LE(most, 64u * 20000u);  // never more than a queue's count of pictures
  board.done = true;
  EXPECT_TRUE(WaitFor([&] { return board.running == 0; }, 60s));
  work.reset();
  clients.stop();
  for (auto& t : runners) t.join();
}

}  // namespace
}  // namespace vidaro
