// HTTP sources: one GET, the producer by content type, extension or first bytes; HLS, pictures.
#include "relay/modules/http/sources.h"

#include <atomic>
#include <future>

#include "app/log.h"
#include "relay/core/helpers.h"
#include "relay/core/net.h"
#include "relay/core/node.h"
#include "relay/core/read_buffer.h"
#include "relay/modules/http/first_bytes.h"
#include "relay/modules/streams/secret.h"
#include "relay/modules/streams/streams.h"
#include "relay/pkg/hls/playlist.h"
#include "relay/pkg/magic/producers.h"
#include "relay/pkg/pcm/stream.h"
#include "relay/pkg/tcp/do.h"

namespace vidaro::http {
namespace {

using tiltara::app::Log;

// One picture of the image producer; a larger one is refused.
constexpr size_t kMaxPicture = 32u << 20;

// The whole body; more than `limit` bytes fail with `too_large`.
Result<std::vector<uint8_t>> ReadWhole(core::HttpBody& body, size_t limit,
                                       const std::string& too_large) {
  std::vector<uint8_t> out;
  uint8_t chunk[64 * 1024];
  for (;;) {
    core::IoResult r = body.Read(chunk);
    out.insert(out.end(), chunk, chunk + r.n);
    if (out.size() > limit) return Error(too_large);
    if (!r.status.ok()) {
      if (core::IsEof(r.status)) return out;
      return r.status.error();
    }
    if (r.n == 0) return out;
  }
}

boost::asio::awaitable<void> Report(std::function<boost::asio::awaitable<Status>()> run,
                                    std::function<void(Status)> done, std::string what) {
  Status s;
  try {
    s = co_await run();
  } catch (const std::exception& e) {
    s = Error(what + ": " + e.what());
  }
  done(std::move(s));
}

// ReadWhole for a coroutine.
boost::asio::awaitable<Result<std::vector<uint8_t>>> ReadWholeAsync(
    std::shared_ptr<core::HttpBody> body, size_t limit) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(64 * 1024);
  for (;;) {
    auto n = co_await body->ReadSome(chunk);
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*n));
    if (out.size() > limit) co_return Error("http: picture larger than 32 MiB");
  }
}

// Runs a network source's coroutine on the I/O pool and reports its end to `done`, also when it
// throws.
void SpawnSource(std::function<boost::asio::awaitable<Status>()> run,
                 std::function<void(Status)> done, std::string what) {
  core::Spawn(
      [run = std::move(run), done = std::move(done), what]() -> boost::asio::awaitable<void> {
        return Report(run, done, what);
      },
      what);
}

std::shared_ptr<core::Packet> Picture(std::vector<uint8_t> bytes) {
  auto p = std::make_shared<core::Packet>();
  p->Version = 0;
  p->Timestamp = core::Now90000();
  p->Payload = std::move(bytes);
  return p;
}

// One JPEG address fetched again and again, one picture per answer.
class ImageProducer : public core::Connection, public core::Producer {
 public:
  ImageProducer(tcp::HttpRequest req, tcp::HttpResponse first)
      : req_(std::move(req)), first_(std::move(first)) {
    FormatName = "image";
    Protocol = "http";
    RemoteAddr = first_.url.Hostname();
    auto c = std::make_shared<core::Codec>();
    c->Name = "JPEG";
    c->ClockRate = 90000;
    c->PayloadType = core::kPayloadTypeRaw;
    auto m = std::make_shared<core::Media>();
    m->Kind = core::kKindVideo;
    m->Direction = core::kDirectionRecvonly;
    m->Codecs.push_back(std::move(c));
    medias.push_back(std::move(m));
    Transport = first_.body;
  }
  Result<std::shared_ptr<core::Receiver>> GetTrack(const core::MediaPtr& media,
                                                   const core::CodecPtr& codec) override {
    return Connection::GetTrack(media, codec);
  }
  // Blocking, for callers of Start: the loop below on the I/O pool, waited for here.
  Status Start() override {
    std::promise<Status> ended;
    auto result = ended.get_future();
    StartAsync([&ended](Status s) { ended.set_value(std::move(s)); });
    return result.get();
  }
  // Reads on the I/O pool, without a thread of its own.
  void StartAsync(std::function<void(Status)> done) override {
    SpawnSource([this] { return Pump(); }, std::move(done), "http image");
  }
  Status Stop() override {
    closed_ = true;
    return Connection::Stop();
  }

 private:
  boost::asio::awaitable<Status> Pump() {
    std::shared_ptr<core::HttpBody> body = first_.body;
    for (;;) {
      if (body) {
        auto picture = co_await ReadWholeAsync(body, kMaxPicture);
        (void)body->Close();
        if (!picture) co_return closed_ ? Status() : Status(picture.error());
        Recv += static_cast<int64_t>(picture->size());
        auto receivers = GetReceivers();
        if (!receivers.empty()) receivers.front()->WriteRTP(Picture(std::move(*picture)));
      }
      if (closed_) co_return Status();
      auto res = co_await tcp::Do(req_);
      if (!res) co_return res.error();
      if (res->status_code != 200) {
        if (res->body) (void)res->body->Close();
        co_return Error("wrong status: " + res->status);
      }
      body = res->body;
    }
  }

  tcp::HttpRequest req_;
  tcp::HttpResponse first_;
  std::atomic<bool> closed_{false};
};

// A producer that takes its bytes as they arrive reads `body` on the I/O pool, without a thread
// of its own.
std::shared_ptr<core::Producer> FedFrom(std::shared_ptr<core::Producer> prod,
                                        std::shared_ptr<core::HttpBody> body) {
  if (auto* fed = dynamic_cast<core::FedProducer*>(prod.get())) {
    auto read = [body](core::MutableBytes dst) { return body->ReadSome(dst); };
    fed->SetFeeder(core::ReadFeeder(std::move(read), "http"));
  }
  return prod;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

Result<std::shared_ptr<core::Producer>> Choose(const tcp::HttpRequest& req, tcp::HttpResponse res) {
  if (res.status_code != 200) {
    if (res.body) (void)res.body->Close();
    return Error(res.status);
  }
  if (!res.body) return Error("http: empty body");
  std::string type = res.header.Get("Content-Type");
  if (size_t semi = type.find(';'); semi != std::string::npos && semi > 0) type.resize(semi);
  std::string ext;
  if (size_t dot = req.url.path.rfind('.'); dot != std::string::npos && dot > 0) {
    ext = req.url.path.substr(dot + 1);
  }
  Log("[HTTP] 内容类型: " + type);
  if (type == "application/vnd.apple.mpegurl" || ext == "m3u8") {
    auto text = ReadWhole(*res.body, hls::kMaxPlaylist, "hls: playlist larger than 1 MiB");
    (void)res.body->Close();
    if (!text) return text.error();  // a read error (a cut body) as it is
    return OpenHLS(res.url.host.empty() ? req.url : res.url, std::string(text->begin(), text->end()));
  }
  if (type == "image/jpeg") {
    return std::shared_ptr<core::Producer>(std::make_shared<ImageProducer>(req, std::move(res)));
  }
  if (type == "multipart/x-mixed-replace") {
    return FedFrom(std::make_shared<magic::MultipartProducer>(core::NewReadBuffer(res.body)),
                   res.body);
  }
  if (type == "audio/basic") return FedFrom(pcm::Open(res.body), res.body);
  auto prod = magic::Open(LimitFirstBytes(res.body, "http"));
  if (!prod) {
    (void)res.body->Close();  // nothing will read it
    return prod;
  }
  return FedFrom(*prod, res.body);
}

}  // namespace

Result<std::shared_ptr<core::Producer>> HandleHTTP(const std::string& source) {
  const size_t hash = source.find('#');
  const std::string address = source.substr(0, hash);
  const std::string shown = streams::MaskCredentials(address);
  auto url = tcp::ParseUrl(address);
  if (!url) return url.error();
  tcp::HttpRequest req;
  req.url = *url;
  if (hash != std::string::npos) {
    const core::Query options = streams::ParseQuery(source.substr(hash + 1));
    if (auto it = options.find("header"); it != options.end()) {
      for (const std::string& h : it->second) {
        const size_t colon = h.find(':');
        if (colon == std::string::npos) continue;
        req.header.Add(Trim(std::string_view(h).substr(0, colon)), Trim(std::string_view(h).substr(colon + 1)));
      }
    }
  }
  Log("[HTTP] 请求: " + shown);
  auto res = tcp::DoBlocking(req);
  if (!res) {
    Log("[HTTP] 请求失败: " + streams::MaskCredentials(res.error().text()));
    return res.error();
  }
  auto prod = Choose(req, std::move(*res));
  if (!prod) {
    Log("[HTTP] 打开失败: " + streams::MaskCredentials(prod.error().text()));
    return prod.error();
  }
  if (auto* info = dynamic_cast<core::Info*>(prod->get())) {
    info->SetProtocol("http");
    // A producer that already names the host that answered (HLS, image) keeps it; a second
    // name would read as a forwarded request. Nothing else sees the producer yet.
    auto* conn = dynamic_cast<core::Connection*>(prod->get());
    if (!conn || conn->RemoteAddr.empty()) info->SetRemoteAddr(url->Hostname());
    info->SetURL(address);
  }
  return prod;
}

}  // namespace vidaro::http
