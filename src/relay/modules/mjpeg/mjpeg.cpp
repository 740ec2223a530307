// The MJPEG module: "api/stream.mjpeg" (output and upload), "api/stream.ascii",
// "api/frame.jpeg" and the WebSocket message "mjpeg".
#include "relay/modules/mjpeg/mjpeg.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

#include <boost/asio/this_coro.hpp>

#include "app/log.h"
#include "relay/core/http.h"
#include "relay/core/net.h"
#include "relay/core/registry.h"
#include "relay/core/signal.h"
#include "relay/modules/api/api.h"
#include "relay/modules/hardware/hardware.h"
#include "relay/modules/app/app.h"
#include "relay/modules/streams/secret.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/ws/ws.h"
#include "relay/pkg/magic/producers.h"
#include "relay/modules/mjpeg/text_outputs.h"
#include "relay/pkg/mjpeg/consumer.h"
#include "relay/pkg/mjpeg/jpeg.h"
#include "relay/pkg/mpjpeg/mpjpeg.h"

namespace vidaro::mjpeg {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tiltara::app::Log;

// How long "api/frame.jpeg" waits for a picture.
constexpr auto kFrameWait = 15s;

const app::Logger& Events() {
  static const app::Logger logger = app::GetLogger("mjpeg");
  return logger;
}

void NoCache(core::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "close");
  w.Header().Set("Pragma", "no-cache");
}

asio::awaitable<Status> HandlerWS(std::shared_ptr<ws::Transport> tr, ws::Message) {
  Log("mjepg的消费者正在被创建");
  auto stream = streams::GetOrPatch(tr->Request().query);
  if (!stream) co_return Error("stream not found");
  auto cons = std::make_shared<Consumer>();
  cons->WithRequest(tr->Request());
  // A dial holds no thread here, and a client that closes meanwhile ends it. Named first: GCC 12
  // destroys a capturing lambda written inside a co_await expression twice.
  std::function<asio::awaitable<Status>()> gone = [tr] { return tr->ClientGone(); };
  Status st = co_await stream->AddConsumerAsync(cons, std::move(gone));
  if (!st) {
    Events().Debug().Err(st).Msg("[mjpeg] add consumer");
    co_return st;
  }
  tr->Write(ws::Message{"mjpeg", nullptr});
  // The connection's writer sends each picture as one binary message, after the reply above,
  // until the consumer is stopped (the close callback below) or the client goes.
  tr->Attach(cons);
  tr->OnClose([stream, cons] { stream->RemoveConsumer(cons); });
  co_return Status();
}

asio::awaitable<void> OutputMjpeg(core::Request r, core::ResponseWriter& w) {
  auto stream = streams::Get(r.QueryValue("src"));
  if (!stream) co_return core::HttpError(w, "stream not found", 404);
  const bool mjpeg = r.path.ends_with("mjpeg");
  auto cons = std::make_shared<Consumer>();
  cons->WithRequest(r);
  if (mjpeg) {
    cons->SetMultipart();
  } else {
    cons->FormatName = "ascii";
  }
  if (r.method == "HEAD") {  // the head of the stream, without dialling its source
    NoCache(w);
    if (mjpeg) w.Header().Set("Content-Type", std::string(mpjpeg::kContentType));
    (void)co_await w.Stream(cons);
    co_return;
  }
  Status st = co_await stream->AddConsumerAsync(cons, w);  // a dial holds no thread here
  if (!st) {
    Events().Error().Err(st).Msg("[api.mjpeg] add consumer");
    // The client learns why, without the source's credentials.
    co_return core::HttpError(w, streams::MaskCredentials(st.error().text()), 500);
  }
  NoCache(w);
  if (mjpeg) {
    w.Header().Set("Content-Type", std::string(mpjpeg::kContentType));
    (void)co_await w.Stream(cons);
  } else {
    (void)co_await w.Stream(AsciiOutput(cons, r));
  }
  co_await core::OffIo([&] { stream->RemoveConsumer(cons); });
}

// A live upload: parts are relayed as the body arrives. An unknown stream is refused before
// any of the body is read.
asio::awaitable<void> InputMjpeg(core::Request r, core::ResponseWriter& w) {
  auto stream = streams::Get(r.QueryValue("dst"));
  if (!stream) co_return core::HttpError(w, "stream not found", 404);
  auto prod = std::make_shared<magic::MultipartProducer>();
  prod->WithRequest(r);
  stream->AddProducer(prod);
  // Viewers may come and go while the upload lasts: parts that arrive while nobody watches
  // are dropped, and the first viewer gets the next whole picture.
  Status st;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await r.body->Read(buf);
    if (!n) {
      st = n.error();
      break;
    }
    if (*n == 0) {
      st = core::Eof();
      break;
    }
    if (st = prod->Feed({buf.data(), *n}); !st) break;
  }
  if (!st && !core::IsEof(st)) Events().Warn().Err(st).Caller().Msg("");
  stream->RemoveProducer(prod);
}

asio::awaitable<void> HandlerStream(core::Request r, core::ResponseWriter& w) {
  if (r.method == "POST") return InputMjpeg(std::move(r), w);
  return OutputMjpeg(std::move(r), w);
}

asio::awaitable<void> HandlerKeyframe(core::Request r, core::ResponseWriter& w) {
  auto stream = streams::GetOrPatch(r.query);
  if (!stream) co_return core::HttpError(w, "stream not found", 404);
  auto cons = std::make_shared<magic::Keyframe>();
  cons->WithRequest(r);
  Status st = co_await stream->AddConsumerAsync(cons, w);  // a dial holds no thread here
  if (!st) {
    Events().Error().Err(st).Msg("[api.frame] add consumer");
    co_return core::HttpError(w, streams::MaskCredentials(st.error().text()), 500);
  }
  // A source that never delivers must not hold the request for ever.
  auto sig = std::make_shared<core::Signal>(co_await asio::this_coro::executor);
  std::weak_ptr<core::Signal> weak = sig;
  cons->SetReady([weak] {
    if (auto s = weak.lock()) s->Notify();
  });
  const auto deadline = core::Signal::Clock::now() + kFrameWait;
  std::vector<core::Chunk> got;
  while (cons->Take(got) && got.empty()) {
    if (!co_await sig->Wait(deadline)) break;
  }
  co_await core::OffIo([&] { stream->RemoveConsumer(cons); });
  if (got.empty()) co_return core::HttpError(w, "frame.jpeg: no picture in time", 500);

  std::vector<uint8_t> picture = got.front().payload->Payload;
  const std::string codec = cons->CodecName();
  if (codec == "H264" || codec == "H265") {
    auto start = std::chrono::steady_clock::now();
    Result<std::vector<uint8_t>> jpeg = Error("");
    // The query's size, rotation and engine apply; the process runs on the worker pool.
    co_await core::OffIo([&] { jpeg = hardware::JPEGWithQuery(picture, r.query); });
    if (!jpeg) co_return core::HttpError(w, jpeg.error().text(), 500);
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
  // A live upload has no end: the body is relayed as it comes, never held whole.
  api::HandleFunc(registry, "api/stream.mjpeg", HandlerStream, SIZE_MAX);
  api::HandleFunc(registry, "api/stream.ascii", HandlerStream);
  api::HandleFunc(registry, "api/stream.y4m", ApiStreamY4M);
  registry.HandleMessage("mjpeg", HandlerWS);
  (void)Events();
}

}  // namespace vidaro::mjpeg
