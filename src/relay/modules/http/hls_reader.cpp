// Live HLS read as one MPEG-TS stream: playlist fetches, new segments in order, every fetch
// bounded.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "app/log.h"
#include "relay/core/blocking.h"
#include "relay/core/net.h"
#include "relay/modules/http/sources.h"
#include "relay/modules/streams/secret.h"
#include "relay/pkg/hls/playlist.h"
#include "relay/pkg/mpegts/mpegts.h"
#include "relay/pkg/tcp/do.h"

namespace vidaro::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tiltara::app::Log;

constexpr auto kFetchLimit = 3s;        // a playlist or a segment, whole
constexpr auto kPlaylistPause = 1s;     // between fetches of the same playlist
constexpr int kAttempts = 10;           // playlist fetches without a new segment, then the end
// Empty segments are passed over without counting as attempts; this many in a row end it.
constexpr int kMaxEmptySegments = 100;
constexpr size_t kMaxSegment = 64u << 20;

// Error texts are made outside the coroutines (GCC 12 misreads temporaries in their returns).
Error WrongStatus(const std::string& status) { return Error("wrong status: " + status); }
Error TookLong(const char* what) {
  return Error(std::string("hls: ") + what + " took longer than " +
               std::to_string(kFetchLimit.count()) + "s");
}
Error TooManyEmpty() {
  return Error("hls: " + std::to_string(kMaxEmptySegments) + " empty segments in a row");
}

// Segments of a live playlist one after the other, as one byte stream: read blocking while the
// stream is probed, then fed to the producer on the I/O pool.
class Reader : public core::Reader,
               public core::Closer,
               public core::Feeder,
               public std::enable_shared_from_this<Reader> {
 public:
  explicit Reader(tcp::Url playlist) : playlist_url_(std::move(playlist)) {}

  // Blocking, for the probe (a worker, never an I/O thread): the next segment is fetched on the
  // I/O pool meanwhile.
  core::IoResult Read(core::MutableBytes dst) override {
    if (at_ == buf_.size()) {
      if (core::OnIoThread()) return {0, Error("hls: blocking read on an I/O thread")};
      // The one blocking wait of the network layer: the dial's stop ends it.
      if (auto got = core::BlockOn(NextInto(shared_from_this()), "hls"); !got) {
        return {0, got.error()};
      }
    }
    const size_t n = std::min(dst.size(), buf_.size() - at_);
    std::memcpy(dst.data(), buf_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }

  void Run(std::vector<uint8_t> ahead, std::function<Status(core::Bytes)> feed,
           std::function<void(Status)> done) override {
    auto start = [self = shared_from_this(), ahead = std::move(ahead), feed = std::move(feed),
                  done = std::move(done)]() mutable -> boost::asio::awaitable<void> {
      return self->FeedAll(std::move(ahead), std::move(feed), std::move(done));
    };
    core::Spawn(std::move(start), "hls");
  }

  Status Close() override {
    closed_ = true;
    std::shared_ptr<core::HttpBody> body;
    {
      std::lock_guard lock(mu_);
      body = body_;
    }
    if (body) (void)body->Close();
    return {};
  }

 private:
  // The next segment for the blocking read (true once it is in).
  static boost::asio::awaitable<Result<bool>> NextInto(std::shared_ptr<Reader> self) {
    Status st;
    try {
      st = co_await self->NextSegment();
    } catch (const std::exception& e) {
      st = Error(std::string("hls: ") + e.what());
    }
    if (!st) co_return st.error();
    co_return true;
  }

  boost::asio::awaitable<void> FeedAll(std::vector<uint8_t> ahead,
                                       std::function<Status(core::Bytes)> feed,
                                       std::function<void(Status)> done) {
    Status st;
    try {
      st = co_await FeedSegments(std::move(ahead), feed);
    } catch (const std::exception& e) {
      st = Error(std::string("hls: ") + e.what());
    }
    done(std::move(st));
  }

  // What the probe read, the rest of its last segment, then every new segment whole.
  boost::asio::awaitable<Status> FeedSegments(std::vector<uint8_t> ahead,
                                              std::function<Status(core::Bytes)>& feed) {
    if (!ahead.empty()) {
      if (Status st = feed(ahead); !st) co_return st;
    }
    for (;;) {
      if (at_ < buf_.size()) {
        const core::Bytes rest = core::Bytes(buf_).subspan(at_);
        at_ = buf_.size();
        if (Status st = feed(rest); !st) co_return st;
      }
      if (Status st = co_await NextSegment(); !st) co_return st;
    }
  }

  // The whole body of one GET within kFetchLimit, at most `limit` bytes.
  boost::asio::awaitable<Result<std::string>> Fetch(tcp::Url url, size_t limit, const char* what) {
    if (closed_) co_return core::Eof();
    const auto deadline = Clock::now() + kFetchLimit;
    tcp::HttpRequest req;
    req.url = std::move(url);
    req.timeout = kFetchLimit;
    req.read_timeout = kFetchLimit;
    auto res = co_await tcp::Do(std::move(req));
    if (!res) co_return res.error();
    if (res->status_code != 200) {
      if (res->body) (void)res->body->Close();
      co_return WrongStatus(res->status);
    }
    if (!res->body) co_return std::string();
    {
      std::lock_guard lock(mu_);
      body_ = res->body;
    }
    Result<std::string> out = co_await ReadBody(res->body, deadline, limit, what);
    (void)res->body->Close();
    {
      std::lock_guard lock(mu_);
      body_.reset();
    }
    if (closed_) co_return core::Eof();
    co_return out;
  }

  static boost::asio::awaitable<Result<std::string>> ReadBody(
      std::shared_ptr<core::HttpBody> body, Clock::time_point deadline, size_t limit,
      const char* what) {
    const Error took_long = TookLong(what);
    std::string out;
    std::vector<uint8_t> chunk(64 * 1024);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) co_return took_long;
      body->SetReadTimeout(left);
      auto n = co_await body->ReadSome(chunk);
      if (!n) co_return core::IsTimeout(n.error()) ? took_long : n.error();
      if (*n == 0) co_return out;
      out.append(reinterpret_cast<const char*>(chunk.data()), *n);
      if (out.size() > limit) co_return Error(std::string("hls: ") + what + " too large");
    }
  }

  // The next segment into buf_ (from its start).
  boost::asio::awaitable<Status> NextSegment() {
    buf_.clear();
    at_ = 0;
    int empty = 0;
    for (int attempt = 0; attempt < kAttempts;) {
      if (!playlist_) {
        const auto wait = last_fetch_ + kPlaylistPause - Clock::now();
        if (wait > 0s) co_await core::Sleep(std::chrono::ceil<std::chrono::milliseconds>(wait));
        auto body = co_await Fetch(playlist_url_, hls::kMaxPlaylist, "playlist");
        last_fetch_ = Clock::now();
        if (!body) co_return body.error();
        playlist_ = std::move(*body);
      }
      auto segment = hls::NextSegment(*playlist_, last_segment_);
      if (!segment) {
        playlist_.reset();
        ++attempt;
        continue;
      }
      auto url = tcp::ParseUrl(ResolveURL(playlist_url_, *segment));
      if (!url) co_return url.error();
      auto body = co_await Fetch(*url, kMaxSegment, "segment");
      if (!body) co_return body.error();
      last_segment_ = *segment;
      buf_.assign(body->begin(), body->end());
      if (!buf_.empty()) co_return Status();
      if (++empty == kMaxEmptySegments) {
        co_return TooManyEmpty();
      }
    }
    co_return core::Eof();  // the playlist stopped growing
  }

  tcp::Url playlist_url_;
  std::optional<std::string> playlist_;
  std::string last_segment_;
  Clock::time_point last_fetch_{};
  std::vector<uint8_t> buf_;
  size_t at_ = 0;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // body_: Close comes from another thread
  std::shared_ptr<core::HttpBody> body_;
};

}  // namespace

std::string ResolveURL(const tcp::Url& base, const std::string& ref) {
  if (ref.find("://") != std::string::npos) return ref;
  tcp::Url u = base;
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  if (ref.starts_with("//")) return base.scheme + ":" + ref;
  std::string path = ref, query;
  if (size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  if (!path.starts_with("/")) {
    const std::string& dir = base.path;
    path = dir.substr(0, dir.rfind('/') + 1) + path;
    if (!path.starts_with("/")) path = "/" + path;
  }
  u.path = path;
  u.raw_query = query;
  return u.String();
}

Result<std::shared_ptr<core::Producer>> OpenHLS(const tcp::Url& url, std::string body) {
  tcp::Url media = url;
  if (auto variant = hls::VariantURI(body)) {
    auto parsed = tcp::ParseUrl(ResolveURL(url, *variant));
    if (!parsed) return parsed.error();
    media = *parsed;
  }
  Log("[HTTP] HLS播放列表: " + media.Redacted());
  auto reader = std::make_shared<Reader>(media);
  auto prod = mpegts::Open(reader);
  if (!prod) return prod.error();
  (*prod)->SetFeeder(reader);
  (*prod)->FormatName = "hls/mpegts";
  (*prod)->SetRemoteAddr(url.Hostname());
  return std::shared_ptr<core::Producer>(*prod);
}

}  // namespace vidaro::http
