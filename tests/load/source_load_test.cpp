// Many sources at once in one relay: network sources run on the I/O pool with no thread of
// their own, and a process source costs at most one thread (the one that reads its pipe).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "load/camera.h"
#include "load/counts.h"
#include "relay/core/net.h"
#include "relay/modules/exec/exec.h"
#include "relay/modules/http/http.h"
#include "relay/modules/streams/producer.h"
#include "relay/pkg/magic/producers.h"

namespace vidaro {
namespace {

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
    Status s = streams.back()->AddConsumer(readers.back());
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
