// Feeders: bytes read in a task of their own, handed to a parser one read at a time.

#include <exception>
#include <vector>

#include "relay/core/connection.h"
#include "relay/core/net.h"

namespace vidaro::core {
namespace {

namespace asio = boost::asio;

using ReadFn = std::function<asio::awaitable<Result<size_t>>(MutableBytes)>;
using FeedFn = std::function<Status(Bytes)>;

constexpr size_t kReadSize = 64 * 1024;

// One read at a time into one buffer: a parser slower than its peer slows the reads and so the
// peer (through the socket's window), never the memory held.
asio::awaitable<Status> FeedAll(ReadFn read, std::vector<uint8_t> ahead, FeedFn feed) {
  if (!ahead.empty()) {
    if (Status s = feed(ahead); !s) co_return s;
    ahead = {};
  }
  std::vector<uint8_t> buf(kReadSize);
  for (;;) {
    auto n = co_await read(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return Eof();
    if (Status s = feed({buf.data(), *n}); !s) co_return s;
  }
}

asio::awaitable<void> FeedAndReport(ReadFn read, std::vector<uint8_t> ahead, FeedFn feed,
                                    std::function<void(Status)> done, std::string what) {
  Status s;
  try {
    s = co_await FeedAll(std::move(read), std::move(ahead), std::move(feed));
  } catch (const std::exception& e) {
    s = Error(what + ": " + e.what());
  }
  done(std::move(s));
}

class CoroutineFeeder : public Feeder {
 public:
  CoroutineFeeder(ReadFn read, std::string what) : read_(std::move(read)), what_(std::move(what)) {}

  void Run(std::vector<uint8_t> ahead, FeedFn feed, std::function<void(Status)> done) override {
    auto start = [read = read_, ahead = std::move(ahead), feed = std::move(feed),
                  done = std::move(done), what = what_]() mutable -> asio::awaitable<void> {
      return FeedAndReport(std::move(read), std::move(ahead), std::move(feed), std::move(done),
                           std::move(what));
    };
    Spawn(std::move(start), what_);
  }

 private:
  ReadFn read_;
  std::string what_;
};

}  // namespace

std::shared_ptr<Feeder> ReadFeeder(ReadFn read, std::string what) {
  return std::make_shared<CoroutineFeeder>(std::move(read), std::move(what));
}

}  // namespace vidaro::core
