#include "relay/modules/http/http.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

#include "app/log.h"
#include "relay/core/http.h"
#include "relay/core/net.h"
#include "relay/core/registry.h"
#include "relay/core/signal.h"
#include "relay/modules/api/api.h"
#include "relay/modules/app/app.h"
#include "relay/modules/http/body_pipe.h"
#include "relay/modules/http/first_bytes.h"
#include "relay/modules/http/socket_reader.h"
#include "relay/modules/http/sources.h"
#include "relay/modules/streams/secret.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/pkg/magic/producers.h"
#include "relay/pkg/tcp/url.h"

namespace vidaro::http {
namespace {

namespace asio = boost::asio;
using tiltara::app::Log;

const app::Logger& Events() {
  static const app::Logger logger = app::GetLogger("http");
  return logger;
}

Result<std::shared_ptr<core::Producer>> HandleTCP(const std::string& source) {
  const std::string shown = streams::MaskCredentials(source);
  auto url = tcp::ParseUrl(source);
  if (!url) {
    Log("[TCP] 地址解析失败: " + streams::MaskCredentials(url.error().text()));
    return url.error();
  }
  Log("[TCP] 开始连接: " + shown);
  auto conn = SocketReader::Dial(url->Hostname(), url->Port());
  if (!conn) {
    Log("[TCP] 连接失败: " + streams::MaskCredentials(conn.error().text()));
    return conn.error();
  }
  auto prod = magic::Open(LimitFirstBytes(*conn, "tcp"));
  if (!prod) {
    (void)(*conn)->Close();  // nothing will read it
    Log("[TCP] 格式检测失败: " + prod.error().text());
    return prod.error();
  }
  if (auto* info = dynamic_cast<core::Info*>(prod->get())) {
    info->SetProtocol("tcp");
    info->SetRemoteAddr(url->Hostname());
    info->SetURL(source);
  }
  Log("[TCP] 连接成功: " + shown);
  return prod;
}

// What the producer of an upload ended with, for the request's answer.
struct Outcome {
  std::mutex mu;
  bool finished = false;
  Status status;
};

// Detection and the producer's read loop on a worker: they read the body through the pipe.
void RunUpload(std::shared_ptr<BodyPipe> pipe, std::shared_ptr<streams::Stream> stream,
               core::Request r, std::shared_ptr<Outcome> outcome,
               std::weak_ptr<core::Signal> done) {
  Status st;
  std::shared_ptr<core::Producer> prod;
  try {
    auto opened = magic::Open(pipe);
    if (!opened) {
      st = opened.error();
    } else {
      prod = *opened;
      if (auto* info = dynamic_cast<core::Info*>(prod.get())) info->WithRequest(r);
      Log("[API Stream] 开始接收推流");
      stream->AddProducer(prod);
      st = prod->Start();
    }
  } catch (const std::exception& e) {
    st = Error(std::string("api/stream: ") + e.what());
  }
  if (prod) {
    stream->RemoveProducer(prod);
    (void)prod->Stop();
  }
  (void)pipe->Close();
  {
    std::lock_guard lock(outcome->mu);
    outcome->finished = true;
    outcome->status = st;
  }
  if (auto s = done.lock()) s->Notify();
}

// The pushed stream is read as it arrives; the request lasts as long as the push.
asio::awaitable<void> ApiStream(core::Request r, core::ResponseWriter& w) {
  auto stream = streams::Get(r.QueryValue("dst"));
  if (!stream) co_return core::HttpError(w, "stream not found", 404);
  Log("[API Stream] 推流目标: " + r.QueryValue("dst"));
  auto ex = co_await asio::this_coro::executor;
  auto space = std::make_shared<core::Signal>(ex);
  auto done = std::make_shared<core::Signal>(ex);
  std::weak_ptr<core::Signal> weak_space = space;
  auto pipe = std::make_shared<BodyPipe>([weak_space] {
    if (auto s = weak_space.lock()) s->Notify();
  });
  auto outcome = std::make_shared<Outcome>();
  asio::post(core::WorkerPool(), [pipe, stream, r, outcome, weak = std::weak_ptr(done)] {
    RunUpload(pipe, stream, r, outcome, weak);
  });

  std::vector<uint8_t> buf(64 * 1024);
  while (!pipe->closed()) {
    auto n = co_await r.body->Read(buf);
    if (!n) {
      pipe->End(n.error());
      break;
    }
    if (*n == 0) {
      pipe->End({});
      break;
    }
    // A producer slower than the client: wait for room instead of holding the whole body.
    if (!pipe->Push({buf.data(), *n})) co_await space->Wait();
  }
  for (;;) {
    {
      std::lock_guard lock(outcome->mu);
      if (outcome->finished) break;
    }
    co_await done->Wait();
  }
  Status st;
  {
    std::lock_guard lock(outcome->mu);
    st = outcome->status;
  }
  Log("[API Stream] 推流结束: " + (st ? std::string("ok") : st.error().text()));
  if (!st) {
    Events().Debug().Err(st).Msg("[api.stream]");
    core::HttpError(w, st.error().text(), 500);
  }
}

}  // namespace

void Init(core::Registry& registry) {
  Log("[Streams] 开始初始化流处理器");
  Log("[Streams] 注册HTTP协议处理器: http, https, httpx");
  for (const char* scheme : {"http", "https", "httpx"}) registry.HandleScheme(scheme, HandleHTTP);
  Log("[Streams] 注册TCP协议处理器: tcp");
  registry.HandleScheme("tcp", HandleTCP);
  Log("[Streams] 注册API流处理器: api/stream");
  // A push has no end of its own: the body is read as it comes, never held whole.
  api::HandleFunc(registry, "api/stream", ApiStream, SIZE_MAX);
  Log("[Streams] 流处理器初始化完成");
  (void)Events();
}

}  // namespace vidaro::http
