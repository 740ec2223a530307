// Many sources at once in one relay: network sources and uploads run on the I/O pool with no
// thread of their own, and a process source costs at most one thread (the one that reads its
// pipe).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/await.h"
#include "load/camera.h"
#include "load/counts.h"
#include "relay/core/awaitable.h"
#include "relay/core/net.h"
#include "relay/core/socket.h"
#include "relay/modules/exec/exec.h"
#include "relay/modules/http/http.h"
#include "relay/modules/streams/producer.h"
#include "relay/pkg/magic/producers.h"
#include "relay/pkg/shell/command.h"

namespace vidaro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kSources = 20;

using load::Threads;
using load::WaitFor;

// Bytes the stream's source has read so far.
int64_t Received(const streams::Stream& stream) {
  int64_t n = 0;
  for (const auto& p : stream.producers()) {
    if (auto* c = dynamic_cast<core::Connection*>(p->conn().get())) n += c->Recv;
  }
  return n;
}

// Starts `sources` (one stream each, read by a key-frame consumer): once the first delivers,
// the thread count is taken, then the others are started; returns the extra threads they cost.
// Every source must deliver at least `bytes`.
int ExtraThreads(const std::vector<std::string>& sources, int64_t bytes) {
  // The pools exist before the first count, as they do in a running relay.
  (void)core::IoContext();
  (void)core::WorkerPool();
  std::vector<std::shared_ptr<streams::Stream>> streams;
  std::vector<std::shared_ptr<magic::Keyframe>> readers;
  auto start = [&](size_t i) {
    streams.push_back(streams::NewStream(nlohmann::json(sources[i])));
    readers.push_back(std::make_shared<magic::Keyframe>());
    Status s = test::Await(streams.back()->AddConsumerAsync(readers.back()));
    EXPECT_TRUE(s.ok()) << s.error().text();
  };
  start(0);
  EXPECT_TRUE(WaitFor([&] { return Received(*streams[0]) >= bytes; }, 30s));
  const size_t one = Threads();
  for (size_t i = 1; i < sources.size(); i++) start(i);
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& s : streams) {
          if (Received(*s) < bytes) return false;
        }
        return true;
      },
      60s));
  const int extra = static_cast<int>(Threads()) - static_cast<int>(one);
  for (size_t i = 0; i < streams.size(); i++) streams[i]->RemoveConsumer(readers[i]);
  return extra;
}

TEST(SourceLoad, NetworkSourcesHoldNoThread) {
  const uint16_t port = load::ServeCamera([](core::Registry& r) { http::Init(r); });
  ASSERT_NE(port, 0);
  // The relay's own MJPEG output read back over HTTP, once per stream.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/api/stream.mjpeg?src=cam";
  std::vector<std::string> sources(kSources, url);
  EXPECT_LE(ExtraThreads(sources, 3 * 20000), 4);
}

// A loopback peer on the relay's own I/O pool (so it adds no thread either): a connection gets
// `head` (with `answer`, after the request's head), then the file over and over, from byte
// `loop_from` on after the first round, 16 KiB every 20 ms.
struct Peer {
  std::string head;
  std::shared_ptr<const std::string> file;
  size_t loop_from = 0;
  bool answer = true;
};

asio::awaitable<void> Send(std::shared_ptr<core::Tcp::socket> s, Peer peer) {
  using vidaro::core::kTuple;
  if (peer.answer) {
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      request.append(buf, n);
    }
  }
  if (!peer.head.empty()) {
    if (auto [ec, n] = co_await asio::async_write(*s, asio::buffer(peer.head), kTuple); ec) {
      co_return;
    }
  }
  asio::steady_timer pace(s->get_executor());
  for (size_t at = 0;;) {
    const size_t n = std::min<size_t>(16 * 1024, peer.file->size() - at);
    auto [ec, sent] = co_await asio::async_write(*s, asio::buffer(peer.file->data() + at, n), kTuple);
    if (ec) co_return;
    at += n;
    if (at == peer.file->size()) at = peer.loop_from;
    pace.expires_after(20ms);
    co_await pace.async_wait(kTuple);
  }
}

asio::awaitable<void> Accept(std::shared_ptr<core::Tcp::acceptor> a, Peer peer) {
  for (;;) {
    auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto sock = std::make_shared<core::Tcp::socket>(std::move(s));
    core::Spawn([sock, peer] { return Send(sock, peer); }, "load peer");
  }
}

// Listens on 127.0.0.1; returns the port, 0 when it cannot.
uint16_t Serve(Peer peer) {
  auto a = core::ListenTcp("127.0.0.1", 0);
  if (!a) return 0;
  auto acceptor = std::make_shared<core::Tcp::acceptor>(std::move(a).value());
  const uint16_t port = acceptor->local_endpoint().port();
  core::Spawn([acceptor, peer] { return Accept(acceptor, peer); }, "load peer");
  return port;
}

// Two seconds of H.264 in `format`, made by FFmpeg; empty when it fails.
std::string Encode(const std::string& format) {
  const std::string path = std::filesystem::temp_directory_path() /
                           ("tiltara-load-" + std::to_string(getpid()) + "." + format);
  auto made = shell::Command::Output(
      {"ffmpeg", "-hide_banner", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
       "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
       "-f", format, "-y", path},
      60s);
  std::string out;
  if (made.ok()) {
    std::ifstream f(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove(path);
  return out;
}

TEST(SourceLoad, MpegTsAndFlvOverHttpAndTcpHoldNoThread) {
  ASSERT_NE(load::ServeCamera([](core::Registry& r) { http::Init(r); }), 0);
  auto ts = std::make_shared<const std::string>(Encode("mpegts"));
  auto flv = std::make_shared<const std::string>(Encode("flv"));
  ASSERT_FALSE(ts->empty());
  ASSERT_GT(flv->size(), 13u);
  auto answer = [](const char* type) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type + "\r\nConnection: close\r\n\r\n";
  };
  // The FLV header once, then its tags again and again (each behind the previous tag's size).
  const uint16_t ts_port = Serve({answer("video/MP2T"), ts, 0});
  const uint16_t flv_port = Serve({answer("video/x-flv"), flv, 9});
  const uint16_t tcp_port = Serve({"", ts, 0, false});
  ASSERT_TRUE(ts_port != 0 && flv_port != 0 && tcp_port != 0);
  std::vector<std::string> sources;
  for (int i = 0; i < 25; i++) {
    // Distinct addresses: one source each, never one shared.
    sources.push_back("http://127.0.0.1:" + std::to_string(ts_port) + "/ts" + std::to_string(i));
    sources.push_back("http://127.0.0.1:" + std::to_string(flv_port) + "/flv" + std::to_string(i));
  }
  sources.push_back("tcp://127.0.0.1:" + std::to_string(tcp_port));
  EXPECT_LE(ExtraThreads(sources, 50000), 4);
}

// One upload to the relay at `port`, as a client that pushes without end.
asio::awaitable<void> Upload(uint16_t port, Peer peer) {
  auto s = co_await core::DialTcp("127.0.0.1", std::to_string(port), 3s);
  if (!s) co_return;
  co_await Send(std::make_shared<core::Tcp::socket>(std::move(s).value()), std::move(peer));
}

// More live uploads than the worker pool has threads: each is parsed as it arrives, none holds a
// worker, so every one reaches its stream and the pool still runs a job meanwhile.
TEST(SourceLoad, UploadsHoldNoWorker) {
  const uint16_t port = load::ServeCamera([](core::Registry& r) { http::Init(r); });
  ASSERT_NE(port, 0);
  auto ts = std::make_shared<const std::string>(Encode("mpegts"));
  ASSERT_FALSE(ts->empty());
  (void)core::IoContext();
  (void)core::WorkerPool();
  const size_t before = Threads();
  const size_t uploads = core::WorkerCount() + 4;
  std::vector<std::shared_ptr<streams::Stream>> streams;
  for (size_t i = 0; i < uploads; i++) {
    const std::string name = "up" + std::to_string(i);
    streams.push_back(streams::New(name, {}));
    ASSERT_NE(streams.back(), nullptr);
    Peer peer{"POST /api/stream?dst=" + name +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\n",
              ts, 0, false};
    core::Spawn([port, peer] { return Upload(port, peer); }, "load upload");
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& s : streams) {
          if (Received(*s) < 50000) return false;
        }
        return true;
      },
      60s));
  auto ran = std::make_shared<std::atomic<bool>>(false);
  asio::post(core::WorkerPool(), [ran] { *ran = true; });
  EXPECT_TRUE(WaitFor([&] { return ran->load(); }, 30s));
  EXPECT_LE(Threads(), before + 4);
}

TEST(SourceLoad, ProcessSourceCostsAtMostOneThread) {
  const uint16_t port = load::ServeCamera([](core::Registry& r) { exec::Init(r); });
  ASSERT_NE(port, 0);
  const std::string cmd =
      "exec:ffmpeg -hide_banner -loglevel error -re -f lavfi -i "
      "testsrc=size=160x120:rate=10 -c:v mjpeg -f mjpeg -";
  std::vector<std::string> sources(kSources, cmd);
  EXPECT_LE(ExtraThreads(sources, 3000), kSources - 1 + 4);
}

}  // namespace
}  // namespace vidaro
