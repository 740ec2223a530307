#include "relay/modules/mjpeg/mjpeg.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/log.h"
#include "relay/core/http.h"
#include "relay/core/read_buffer.h"
#include "relay/core/registry.h"
#include "relay/core/write_buffer.h"
#include "relay/modules/api/api.h"
#include "relay/modules/app/app.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/ws/ws.h"
#include "relay/pkg/magic/producers.h"
#include "relay/modules/mjpeg/text_outputs.h"
#include "relay/pkg/mjpeg/consumer.h"
#include "relay/pkg/mjpeg/jpeg.h"
#include "relay/pkg/mpjpeg/mpjpeg.h"
#include "relay/pkg/shell/command.h"

namespace vidaro::mjpeg {
namespace {

using namespace std::chrono_literals;
using tiltara::app::Log;

// How long "api/frame.jpeg" waits for a picture, and how long a re-encode may take.
constexpr auto kFrameWait = 15s;
constexpr auto kEncodeLimit = 10s;

const app::Logger& Events() {
  static const app::Logger logger = app::GetLogger("mjpeg");
  return logger;
}

// One multipart part per picture, each written and flushed at once.
class MultipartWriter : public core::Writer {
 public:
  explicit MultipartWriter(core::ResponseWriter& w) : w_(w) {
    w_.Header().Set("Content-Type", std::string(mpjpeg::kContentType));
  }
  core::IoResult Write(core::Bytes picture) override {
    core::IoResult r = w_.Write(part_.Part(picture));
    if (!r.status) return r;
    w_.Flush();
    return {picture.size(), {}};
  }

 private:
  core::ResponseWriter& w_;
  mpjpeg::PartWriter part_;
};

// A request body already in memory, read as a stream.
class BodyReader : public core::Reader {
 public:
  explicit BodyReader(const std::string& body) : body_(body) {}
  core::IoResult Read(core::MutableBytes dst) override {
    if (pos_ >= body_.size()) return {0, core::Eof()};
    size_t n = std::min(dst.size(), body_.size() - pos_);
    std::memcpy(dst.data(), body_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  const std::string& body_;
  size_t pos_ = 0;
};

void NoCache(core::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "close");
  w.Header().Set("Pragma", "no-cache");
}

Status HandlerWS(const std::shared_ptr<ws::Transport>& tr, const ws::Message&) {
  Log("mjepg的消费者正在被创建");
  auto stream = streams::GetOrPatch(tr->Request().query);
  if (!stream) return Error("stream not found");
  auto cons = std::make_shared<Consumer>();
  cons->WithRequest(tr->Request());
  if (Status st = stream->AddConsumer(cons); !st) {
    Events().Debug().Err(st).Msg("[mjpeg] add consumer");
    return st;
  }
  tr->Write(ws::Message{"mjpeg", nullptr});
  // The writer task: held pictures first, then each picture as one binary message, until the
  // consumer is stopped (the close callback below) or a write fails.
  std::thread([cons, tr] { (void)cons->WriteTo(tr->Writer()); }).detach();
  tr->OnClose([stream, cons] { stream->RemoveConsumer(cons); });
  return {};
}

void OutputMjpeg(core::ResponseWriter& w, const core::Request& r) {
  auto stream = streams::Get(r.QueryValue("src"));
  if (!stream) return core::HttpError(w, "stream not found", 404);
  auto cons = std::make_shared<Consumer>();
  cons->WithRequest(r);
  if (Status st = stream->AddConsumer(cons); !st) {
    Events().Error().Err(st).Msg("[api.mjpeg] add consumer");
    return;
  }
  NoCache(w);
  if (r.path.ends_with("mjpeg")) {
    MultipartWriter mw(w);
    (void)cons->WriteTo(mw);
  } else {
    OutputAscii(w, r, *cons);
  }
  stream->RemoveConsumer(cons);
}

void InputMjpeg(core::ResponseWriter& w, const core::Request& r) {
  auto stream = streams::Get(r.QueryValue("dst"));
  if (!stream) return core::HttpError(w, "stream not found", 404);
  auto rd = core::NewReadBuffer(std::make_shared<BodyReader>(r.body));
  auto prod = std::make_shared<magic::MultipartProducer>(rd);
  prod->WithRequest(r);
  stream->AddProducer(prod);
  Status st = prod->Start();
  if (!st && !core::IsEof(st)) Events().Warn().Err(st).Caller().Msg("");
  stream->RemoveProducer(prod);
}

void HandlerStream(core::ResponseWriter& w, const core::Request& r) {
  if (r.method == "POST") return InputMjpeg(w, r);
  OutputMjpeg(w, r);
}

// An H.264/H.265 key frame (Annex B) to one JPEG through the transcoder, bounded in time.
Result<std::vector<uint8_t>> Encode(const std::vector<uint8_t>& frame, const std::string& codec) {
  char path[] = "/tmp/vidaro-frame-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return Error("mjpeg: temporary file: " + std::string(std::strerror(errno)));
  bool ok = ::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  close(fd);
  if (!ok) {
    unlink(path);
    return Error("mjpeg: temporary file: short write");
  }
  auto out = shell::Command::Output({"ffmpeg", "-hide_banner", "-v", "error", "-f",
                                     codec == "H265" ? "hevc" : "h264", "-i", path, "-frames:v",
                                     "1", "-c:v", "mjpeg", "-f", "mjpeg", "-"},
                                    kEncodeLimit);
  unlink(path);
  if (!out) return out.error();
  return std::vector<uint8_t>(out->begin(), out->end());
}

void HandlerKeyframe(core::ResponseWriter& w, const core::Request& r) {
  auto stream = streams::GetOrPatch(r.query);
  if (!stream) return core::HttpError(w, "stream not found", 404);
  auto cons = std::make_shared<magic::Keyframe>();
  cons->WithRequest(r);
  if (Status st = stream->AddConsumer(cons); !st) {
    Events().Error().Err(st).Msg("[api.frame] add consumer");
    return;
  }
  // A source that never delivers must not hold the request for ever.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kFrameWait, [&] { return done; })) (void)cons->Stop();
  });
  core::OnceBuffer once;
  (void)cons->WriteTo(once);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  stream->RemoveConsumer(cons);
  if (once.Len() == 0) return core::HttpError(w, "frame.jpeg: no picture in time", 500);

  std::vector<uint8_t> picture = once.Buffer();
  const std::string codec = cons->CodecName();
  if (codec == "H264" || codec == "H265") {
    auto start = std::chrono::steady_clock::now();
    auto jpeg = Encode(picture, codec);
    if (!jpeg) return core::HttpError(w, jpeg.error().text(), 500);
    picture = std::move(*jpeg);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    Events().Debug().Msg("[mjpeg] transcoding time=" + std::to_string(ms.count()) + "ms");
  } else if (codec == "JPEG") {
    picture = FixJPEG(picture);
  }
  w.Header().Set("Content-Type", "image/jpeg");
  w.Header().Set("Content-Length", std::to_string(picture.size()));
  NoCache(w);
  if (core::IoResult res = w.Write(core::Bytes(picture)); !res.status) {
    Events().Error().Err(res.status).Msg("[api.frame] write");
  }
}

}  // namespace

void Init(core::Registry& registry) {
  api::HandleFunc(registry, "api/frame.jpeg", HandlerKeyframe);
  api::HandleFunc(registry, "api/stream.mjpeg", HandlerStream);
  api::HandleFunc(registry, "api/stream.ascii", HandlerStream);
  api::HandleFunc(registry, "api/stream.y4m", ApiStreamY4M);
  registry.HandleMessage("mjpeg", HandlerWS);
  (void)Events();
}

}  // namespace vidaro::mjpeg
