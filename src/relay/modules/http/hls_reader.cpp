#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/log.h"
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

constexpr auto kFetchLimit = 15s;       // a playlist or a segment, whole
constexpr auto kPlaylistPause = 1s;     // between fetches of the same playlist
constexpr int kAttempts = 10;           // playlist fetches without a new segment, then the end
constexpr size_t kMaxSegment = 64u << 20;

// Segments of a live playlist one after the other, as one byte stream.
class Reader : public core::Reader, public core::Closer {
 public:
  explicit Reader(tcp::Url playlist) : playlist_url_(std::move(playlist)) {}

  core::IoResult Read(core::MutableBytes dst) override {
    if (at_ == buf_.size()) {
      buf_.clear();
      at_ = 0;
      if (Status st = NextSegment(); !st) return {0, st};
    }
    const size_t n = std::min(dst.size(), buf_.size() - at_);
    std::memcpy(dst.data(), buf_.data() + at_, n);
    at_ += n;
    return {n, {}};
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
  // The whole body of one GET within kFetchLimit, at most `limit` bytes.
  Result<std::string> Fetch(const tcp::Url& url, size_t limit, const char* what) {
    if (closed_) return core::Eof();
    const auto deadline = Clock::now() + kFetchLimit;
    tcp::HttpRequest req;
    req.url = url;
    req.timeout = kFetchLimit;
    req.read_timeout = kFetchLimit;
    auto res = tcp::DoBlocking(req);
    if (!res) return res.error();
    if (!res->body) return std::string();
    {
      std::lock_guard lock(mu_);
      body_ = res->body;
    }
    std::string out;
    char chunk[64 * 1024];
    Status st;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) {
        st = Error(std::string("hls: ") + what + " took longer than 15s");
        break;
      }
      res->body->SetReadTimeout(left);
      core::IoResult r = res->body->Read({reinterpret_cast<uint8_t*>(chunk), sizeof chunk});
      out.append(chunk, r.n);
      if (out.size() > limit) {
        st = Error(std::string("hls: ") + what + " too large");
        break;
      }
      if (!r.status.ok()) {
        if (!core::IsEof(r.status)) st = core::IsTimeout(r.status)
            ? Status(Error(std::string("hls: ") + what + " took longer than 15s"))
            : r.status;
        break;
      }
      if (r.n == 0) break;
    }
    (void)res->body->Close();
    {
      std::lock_guard lock(mu_);
      body_.reset();
    }
    if (closed_) return core::Eof();
    if (!st) return st.error();
    return out;
  }

  Status NextSegment() {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (!playlist_) {
        const auto wait = last_fetch_ + kPlaylistPause - Clock::now();
        if (wait > 0s) std::this_thread::sleep_for(wait);
        auto body = Fetch(playlist_url_, hls::kMaxPlaylist, "playlist");
        last_fetch_ = Clock::now();
        if (!body) return body.error();
        playlist_ = std::move(*body);
      }
      auto segment = hls::NextSegment(*playlist_, last_segment_);
      if (!segment) {
        playlist_.reset();
        continue;
      }
      auto url = tcp::ParseUrl(ResolveURL(playlist_url_, *segment));
      if (!url) return url.error();
      auto body = Fetch(*url, kMaxSegment, "segment");
      if (!body) return body.error();
      last_segment_ = *segment;
      buf_.assign(body->begin(), body->end());
      if (!buf_.empty()) return {};
    }
    return core::Eof();  // the playlist stopped growing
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
  auto prod = mpegts::Open(std::make_shared<Reader>(media));
  if (!prod) return prod.error();
  (*prod)->FormatName = "hls/mpegts";
  (*prod)->RemoteAddr = url.Hostname();
  return std::shared_ptr<core::Producer>(*prod);
}

}  // namespace vidaro::http
