// The MP4 module: "api/stream.mp4", "api/frame.mp4" and the WebSocket messages "mse" and "mp4".
#include "relay/modules/mp4/mp4.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "app/log.h"
#include "relay/core/http.h"
#include "relay/core/net.h"
#include "relay/core/registry.h"
#include "relay/core/signal.h"
#include "relay/modules/api/api.h"
#include "relay/modules/app/app.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/ws/ws.h"
#include "relay/pkg/mp4/consumer.h"

namespace vidaro::mp4 {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tiltara::app::Log;

// How long "api/frame.mp4" waits for a key frame: a source that never sends one must not hold
// the request for ever.
constexpr auto kFrameWait = 30s;
// A "duration" beyond this is taken as this (a year), so that the deadline never overflows.
constexpr int64_t kMaxDurationSeconds = 365LL * 24 * 3600;

const app::Logger& Events() {
  static const app::Logger logger = app::GetLogger("mp4");
  return logger;
}

void Debug(const std::string& line) { Events().Debug().Msg(line); }

// Decimal integer of the whole text; 0 when it is not one.
int64_t Atoi(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

std::string First(const core::Query& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string QueryText(const core::Query& q) {
  std::string s = "map[";
  for (const auto& [k, values] : q) {
    if (s.size() > 4) s += " ";
    s += k + ":[";
    for (size_t i = 0; i < values.size(); ++i) s += (i ? " " : "") + values[i];
    s += "]";
  }
  return s + "]";
}

std::string HeaderText(const core::Headers& h) {
  core::Query q;
  for (const auto& [name, value] : h.All()) {
    if (name == "Authorization" || name == "authorization") continue;  // never logged
    q[name].push_back(value);
  }
  return QueryText(q);
}

// The name comes from the query: quotes, backslashes and control characters are left out, so
// that it stays one quoted value of one header line.
void Attachment(core::ResponseWriter& w, const std::string& filename) {
  std::string name;
  for (unsigned char c : filename) {
    if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') name.push_back(static_cast<char>(c));
  }
  Debug("[MP4] 设置下载文件名: " + name);
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
}

// Attaches a WebSocket client's consumer and answers "mse" with its type; the output then
// goes to the client's writer, one binary message per chunk, after the reply, until the
// client goes (the close callback stops the consumer).
asio::awaitable<Status> AttachWS(std::shared_ptr<ws::Transport> tr,
                                 std::shared_ptr<streams::Stream> stream,
                                 std::shared_ptr<Fragmented> cons, bool keyframes) {
  cons->WithRequest(tr->Request());
  // A dial holds no thread here, and a client that closes meanwhile ends it. Named first: GCC 12
  // destroys a capturing lambda written inside a co_await expression twice.
  std::function<asio::awaitable<Status>()> gone = [tr] { return tr->ClientGone(); };
  Status st = co_await stream->AddConsumerAsync(cons, std::move(gone));
  if (!st) {
    if (keyframes) {
      Events().Error().Err(st).Caller().Msg("");
    } else {
      Events().Debug().Err(st).Msg("[mp4] add consumer");
    }
    co_return st;
  }
  tr->Write(ws::Message{"mse", ContentType(cons->TrackCodecs())});
  tr->Attach(cons);
  tr->OnClose([stream, cons] { stream->RemoveConsumer(cons); });
  co_return Status();
}

// The medias of the browser's codec list in the message, when it sent one.
core::Medias BrowserMedias(const ws::Message& msg, bool audio, const char* line) {
  const std::string codecs = msg.String();
  if (codecs.empty()) return {};
  Events().Trace().Str("codecs", codecs).Msg(line);
  return ParseCodecs(codecs, audio);
}

asio::awaitable<Status> HandlerWSMSE(std::shared_ptr<ws::Transport> tr, ws::Message msg) {
  Log("正在执行该函数5:");
  auto stream = streams::GetOrPatch(tr->Request().query);
  if (!stream) co_return Error("stream not found");
  auto cons =
      std::make_shared<Consumer>(BrowserMedias(msg, true, "[mp4] new WS/MSE consumer"));
  cons->FormatName = "mse/fmp4";
  co_return co_await AttachWS(tr, stream, cons, false);
}

asio::awaitable<Status> HandlerWSMP4(std::shared_ptr<ws::Transport> tr, ws::Message msg) {
  Log("正在执行该函数6:");
  auto stream = streams::GetOrPatch(tr->Request().query);
  if (!stream) co_return Error("stream not found");
  // One self-contained MP4 per key frame.
  auto cons =
      std::make_shared<Keyframe>(BrowserMedias(msg, false, "[mp4] new WS/MP4 consumer"));
  co_return co_await AttachWS(tr, stream, cons, true);
}

// Attaches an HTTP request's consumer; a failure is answered with 500 and its text.
asio::awaitable<bool> AddHttp(std::shared_ptr<streams::Stream> stream,
                              std::shared_ptr<Fragmented> cons, core::ResponseWriter& w) {
  Debug("[MP4] 添加消费者到流");
  Status st = co_await stream->AddConsumerAsync(cons, w);  // a dial holds no thread here
  if (!st) {
    Debug("[MP4] 添加消费者失败: " + st.error().text());
    Events().Error().Err(st).Caller().Msg("");
    core::HttpError(w, st.error().text(), 500);
    co_return false;
  }
  Debug("[MP4] 消费者添加成功");
  co_return true;
}

asio::awaitable<void> HandlerKeyframe(core::Request r, core::ResponseWriter& w) {
  Debug("[MP4] 开始处理关键帧请求");
  const std::string agent = r.header.Get("User-Agent");
  Debug("[MP4] 用户代理: " + agent);
  // Chrome first asks without a range only to learn the type.
  if (agent.find(" Chrome/") != std::string::npos) {
    if (!r.header.Has("Range")) {
      Debug("[MP4] Chrome浏览器无Range头，返回空MP4响应");
      w.Header().Set("Content-Type", "video/mp4");
      w.WriteHeader(200);
      co_return;
    }
    Debug("[MP4] Chrome浏览器带Range头，继续处理");
  }
  const std::string src = r.QueryValue("src");
  Debug("[MP4] 请求源流: " + src);
  auto stream = streams::Get(src);
  if (!stream) {
    Debug("[MP4] 未找到流: " + src + "，返回404错误");
    co_return core::HttpError(w, "stream not found", 404);
  }
  Debug("[MP4] 成功获取流实例: " + src);
  Debug("[MP4] 创建MP4关键帧消费者");
  auto cons = std::make_shared<Keyframe>();
  cons->WithRequest(r);
  if (!co_await AddHttp(stream, cons, w)) co_return;
  Debug("[MP4] 初始化关键帧缓冲区");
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
  Debug("[MP4] 移除消费者");
  co_await core::OffIo([&] { stream->RemoveConsumer(cons); });
  if (got.empty()) co_return core::HttpError(w, "frame.mp4: no key frame in time", 500);
  std::vector<uint8_t> mp4;
  got.front().AppendTo(mp4);
  Debug("[MP4] 关键帧数据大小: " + std::to_string(mp4.size()) + " 字节");
  const std::string type = ContentType(cons->TrackCodecs());
  Debug("[MP4] 设置响应头: Content-Length=" + std::to_string(mp4.size()) +
        ", Content-Type=" + type);
  w.Header().Set("Content-Length", std::to_string(mp4.size()));
  w.Header().Set("Content-Type", type);
  if (const std::string f = r.QueryValue("filename"); !f.empty()) Attachment(w, f);
  Debug("[MP4] 写入关键帧数据到响应");
  if (core::IoResult res = w.Write(core::Bytes(mp4)); !res.status) {
    Debug("[MP4] 写入响应数据失败: " + res.status.error().text());
    Events().Error().Err(res.status).Caller().Msg("");
  } else {
    Debug("[MP4] 关键帧数据写入成功");
  }
  Debug("[MP4] 关键帧请求处理完成");
}

// Ends a time-limited download: stops the consumer once the time is up, unless it is gone.
asio::awaitable<void> Watch(std::weak_ptr<Consumer> weak, std::chrono::milliseconds limit) {
  co_await core::Sleep(limit);
  if (auto cons = weak.lock()) {
    Debug("[MP4] 上下文完成，停止消费者并移除");
    (void)cons->Stop();
  }
}

asio::awaitable<void> HandlerMP4(core::Request r, core::ResponseWriter& w) {
  Debug("[MP4] 开始处理MP4流请求");
  Debug("[MP4] 请求方法: " + r.method + ", 用户代理: " + r.header.Get("User-Agent"));
  Debug("[MP4] 解析查询参数: " + QueryText(r.query));
  if (auto e = Events().Trace(); e.enabled()) e.Msg("[mp4] " + r.method + " " + HeaderText(r.header));
  auto stream = streams::GetOrPatch(r.query);
  if (!stream) {
    Debug("[MP4] 未找到流实例，返回404错误");
    co_return core::HttpError(w, "stream not found", 404);
  }
  Debug("[MP4] 流实例获取成功");
  Debug("[MP4] 创建MP4消费者");
  auto cons = std::make_shared<Consumer>(ParseQuery(r.query));
  cons->WithRequest(r);
  cons->FormatName = "mp4";
  cons->Protocol = "http";
  Debug("[MP4] 消费者配置: 格式=" + cons->FormatName + ", 协议=" + cons->Protocol);
  if (r.method == "HEAD") {
    // The head of the stream without dialling its source: the codecs are not known yet.
    w.Header().Set("Content-Type", "video/mp4");
    if (const std::string f = First(r.query, "filename"); !f.empty()) Attachment(w, f);
    (void)co_await w.Stream(cons);
    co_return;
  }
  if (!co_await AddHttp(stream, cons, w)) co_return;
  if (const std::string rotate = First(r.query, "rotate"); !rotate.empty()) {
    cons->Rotate = static_cast<int>(Atoi(rotate));
    Debug("[MP4] 设置旋转角度: " + std::to_string(cons->Rotate));
  }
  if (const std::string scale = First(r.query, "scale"); scale.find(':') != std::string::npos) {
    const size_t colon = scale.find(':');
    cons->ScaleX = static_cast<int>(Atoi(std::string_view(scale).substr(0, colon)));
    cons->ScaleY = static_cast<int>(Atoi(std::string_view(scale).substr(colon + 1)));
    Debug("[MP4] 设置缩放比例: X=" + std::to_string(cons->ScaleX) +
          ", Y=" + std::to_string(cons->ScaleY));
  }
  const std::string type = ContentType(cons->TrackCodecs());
  Debug("[MP4] 设置响应Content-Type: " + type);
  w.Header().Set("Content-Type", type);
  if (const std::string f = First(r.query, "filename"); !f.empty()) Attachment(w, f);

  Debug("[MP4] 获取请求上下文，准备处理客户端连接断开");
  if (const int64_t seconds = Atoi(First(r.query, "duration")); seconds > 0) {
    Debug("[MP4] 设置超时时间: " + std::to_string(seconds) + "秒");
    Debug("[MP4] 启动协程监听上下文完成信号");
    const std::chrono::milliseconds limit =
        std::chrono::seconds(std::min(seconds, kMaxDurationSeconds));
    std::weak_ptr<Consumer> weak = cons;
    core::Spawn([weak, limit] { return Watch(weak, limit); }, "mp4 duration");
  }
  Debug("[MP4] 开始写入MP4数据到响应");
  (void)co_await w.Stream(cons);
  co_await core::OffIo([&] { stream->RemoveConsumer(cons); });
  Debug("[MP4] MP4流处理完成");
}

}  // namespace

void Init(core::Registry& registry) {
  Debug("[MP4] 开始初始化MP4模块处理器");
  (void)Events();
  Debug("[MP4] 获取MP4专用日志记录器");
  Debug("[MP4] 注册WebSocket MSE处理器: mse");
  registry.HandleMessage("mse", HandlerWSMSE);
  Debug("[MP4] 注册WebSocket MP4处理器: mp4");
  registry.HandleMessage("mp4", HandlerWSMP4);
  Debug("[MP4] 注册API关键帧处理器: api/frame.mp4");
  api::HandleFunc(registry, "api/frame.mp4", HandlerKeyframe);
  Debug("[MP4] 注册API流处理器: api/stream.mp4");
  api::HandleFunc(registry, "api/stream.mp4", HandlerMP4);
  Debug("[MP4] MP4模块处理器初始化完成");
}

}  // namespace vidaro::mp4
