// The http module: the "tcp" source, and "api/stream", which pushes a request body into a stream.
#include "relay/modules/http/http.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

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
  // Detection read on this worker; the stream itself is read on the I/O pool.
  if (auto* fed = dynamic_cast<core::FedProducer*>(prod->get())) {
    auto read = [sock = *conn](core::MutableBytes dst) { return sock->ReadSome(dst); };
    fed->SetFeeder(core::ReadFeeder(std::move(read), "tcp"));
  }
  if (auto* info = dynamic_cast<core::Info*>(prod->get())) {
    info->SetProtocol("tcp");
    info->SetRemoteAddr(url->Hostname());
    info->SetURL(source);
  }
  Log("[TCP] 连接成功: " + shown);
  return prod;
}

// What detection made of an upload, for the request's coroutine.
struct Detected {
  std::mutex mu;
  bool finished = false;
  std::shared_ptr<core::Producer> prod;  // set once detection found the format
  Status status;
};

bool Finished(Detected& d) {
  std::lock_guard lock(d.mu);
  return d.finished;
}

// Detection on a worker: it reads the first bytes of the body through the pipe as they are
// pushed; the producer found joins the stream. The bytes after them are fed by the request's
// coroutine itself.
void DetectUpload(std::shared_ptr<BodyPipe> pipe, std::shared_ptr<streams::Stream> stream,
                  core::Request r, std::shared_ptr<Detected> detected,
                  std::weak_ptr<core::Signal> wake) {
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
    }
  } catch (const std::exception& e) {
    st = Error(std::string("api/stream: ") + e.what());
  }
  if (!prod) (void)pipe->Close();
  {
    std::lock_guard lock(detected->mu);
    detected->finished = true;
    detected->prod = std::move(prod);
    detected->status = st;
  }
  if (auto s = wake.lock()) s->Notify();
}

// The rest of an upload once its format is known: what detection read ahead, then the body as
// it arrives, each piece parsed before the next is read. `end` is how the body ended if it
// did while detection read it.
asio::awaitable<Status> FeedUpload(std::shared_ptr<core::Body> body,
                                   std::shared_ptr<core::FedProducer> fed,
                                   std::shared_ptr<BodyPipe> pipe, std::vector<uint8_t> held,
                                   std::optional<Status> end) {
  if (Status s = fed->Ready(); !s) co_return s;
  std::vector<uint8_t> ahead[] = {fed->TakeReadAhead(), pipe->TakeQueued(), std::move(held)};
  for (const std::vector<uint8_t>& bytes : ahead) {
    if (bytes.empty()) continue;
    if (Status s = fed->Feed(bytes); !s) co_return s;
  }
  if (end) co_return *end;
  std::vector<uint8_t> buf(64 * 1024);
  while (!pipe->closed()) {
    auto n = co_await body->Read(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return core::Eof();
    if (Status s = fed->Feed({buf.data(), *n}); !s) co_return s;
  }
  co_return Error("api/stream: closed", ErrorKind::kClosed);  // the producer was stopped
}

// The pushed stream is read as it arrives; the request lasts as long as the push. Only format
// detection runs on a worker, for as long as it takes to find the format.
asio::awaitable<void> ApiStream(core::Request r, core::ResponseWriter& w) {
  auto stream = streams::Get(r.QueryValue("dst"));
  if (!stream) co_return core::HttpError(w, "stream not found", 404);
  Log("[API Stream] 推流目标: " + r.QueryValue("dst"));
  auto ex = co_await asio::this_coro::executor;
  // Room in the pipe again, or detection finished.
  auto wake = std::make_shared<core::Signal>(ex);
  std::weak_ptr<core::Signal> weak_wake = wake;
  auto pipe = std::make_shared<BodyPipe>([weak_wake] {
    if (auto s = weak_wake.lock()) s->Notify();
  });
  auto detected = std::make_shared<Detected>();
  asio::post(core::WorkerPool(), [pipe, stream, r, detected, weak_wake] {
    DetectUpload(pipe, stream, r, detected, weak_wake);
  });

  std::vector<uint8_t> buf(64 * 1024);
  std::vector<uint8_t> held;   // read after detection had finished
  std::optional<Status> end;   // the body ended while detection read it
  while (!pipe->closed() && !Finished(*detected)) {
    auto n = co_await r.body->Read(buf);
    if (!n) {
      end = n.error();
      pipe->End(n.error());
      break;
    }
    if (*n == 0) {
      end = Status(core::Eof());
      pipe->End({});
      break;
    }
    if (Finished(*detected)) {
      held.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      break;
    }
    // Detection slower than the client: wait for room instead of holding the whole body.
    (void)pipe->Push({buf.data(), *n});
    while (pipe->full() && !Finished(*detected)) co_await wake->Wait();
  }
  while (!Finished(*detected)) co_await wake->Wait();
  std::shared_ptr<core::Producer> prod;
  Status st;
  {
    std::lock_guard lock(detected->mu);
    prod = detected->prod;
    st = detected->status;
  }
  if (prod) {
    if (st) {
      if (auto fed = std::dynamic_pointer_cast<core::FedProducer>(prod)) {
        st = co_await FeedUpload(r.body, fed, pipe, std::move(held), std::move(end));
      } else {
        st = Error("api/stream: the format is not read as it arrives");
      }
    }
    std::function<void()> leave = [stream, prod] {
      stream->RemoveProducer(prod);
      (void)prod->Stop();
    };
    co_await core::OffIo(std::move(leave));
  }
  (void)pipe->Close();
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
