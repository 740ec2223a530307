// The relay's RTSP module: the "rtsp" source schemes, the server that plays streams to players
// and takes streams from publishers, and the hooks through which other modules take connections.
#include "relay/modules/rtsp/rtsp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <any>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/log.h"
#include "relay/core/awaitable.h"
#include "relay/core/helpers.h"
#include "relay/core/net.h"
#include "relay/core/registry.h"
#include "relay/modules/api/access.h"
#include "relay/modules/app/app.h"
#include "relay/modules/rtsp/accept.h"
#include "relay/modules/rtsp/listen_probe.h"
#include "relay/modules/rtsp/medias.h"
#include "relay/modules/rtsp/trace.h"
#include "relay/modules/streams/secret.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/pkg/rtsp/client.h"
#include "relay/pkg/rtsp/conn.h"
#include "relay/pkg/rtsp/socket_stream.h"

namespace vidaro::rtsp {
namespace {

namespace asio = boost::asio;
using tiltara::app::Log;

using core::kTuple;

// Packets smaller than this only multiply the packets a unit is cut into (a 100 KB unit in
// 3-byte pieces is 33,000 packets): a smaller packet size asked for is raised to it.
constexpr uint16_t kMinPacketSize = 576;
uint16_t PacketSizeFloor(uint16_t size) {
  return size == 0 ? 0 : std::max(size, kMinPacketSize);  // 0 keeps packets as they come
}

struct Module {
  RTSPSettings settings;
  std::string server_port;              // written once by Init, before the accept task
  core::Medias default_medias;          // likewise
  app::Logger events;
  std::unique_ptr<core::Tcp::acceptor> acceptor;
  std::mutex hooks_mu;                  // later modules add hooks while connections arrive
  std::vector<ConnHandler> hooks;
  std::vector<PublishPath> publish_paths;
};

Module& M() {
  static Module* m = new Module();  // connection tasks use it until the process ends
  return *m;
}

app::Event EventAt(app::Level level) {
  const app::Logger& l = M().events;
  switch (level) {
    case app::Level::kTrace: return l.Trace();
    case app::Level::kDebug: return l.Debug();
    case app::Level::kInfo: return l.Info();
    case app::Level::kError: return l.Error();
    case app::Level::kFatal: return l.Fatal();
    default: return l.Warn();
  }
}

// What one server connection's handler keeps between the request loop and the clean-up.
struct Attachment {
  app::Level level = app::Level::kWarn;  // level of the connection's failure events
  std::shared_ptr<streams::Stream> announced;  // the stream an ANNOUNCE names
  std::string stream;
  std::function<void()> cleanup;  // detaches the connection from its stream
  std::function<void()> detach;   // the same, leaving the connection open
  std::shared_ptr<SocketStream> peer;  // the connection's socket, watched while a source dials
};
using AttachmentPtr = std::shared_ptr<Attachment>;

// Players write names as URLs do ("/Front%20door", VLC always so): the name is the decoded path.
std::string StreamName(const Conn& c) { return c.URL.DecodedPath().substr(1); }

core::Query RequestQuery(const Conn& c) {
  auto q = ParseUrlQuery(c.URL.raw_query);
  return q ? *q : core::Query();
}

std::string First(const core::Query& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

// The stream a request names, with the module's lines; none when there is no such stream.
std::shared_ptr<streams::Stream> RequestedStream(const Conn& c, const std::string& method) {
  Log("[RTSP] 收到" + method + "请求");
  if (c.URL.path.empty()) {
    Log("[RTSP] " + method + "请求中URL路径为空");
    M().events.Warn().Msg("[rtsp] server empty URL on " + method);
    return nullptr;
  }
  const std::string name = StreamName(c);
  Log("[RTSP] 解析流名称: " + name);
  auto stream = streams::Get(name);
  if (!stream) Log("[RTSP] 未找到对应的流: " + name);
  return stream;
}

asio::awaitable<void> OnDescribe(ConnPtr c, AttachmentPtr at) {
  if (at->detach) {
    // A player that asks again gets the new description alone: what an earlier DESCRIBE
    // attached is undone first.
    auto detach = std::move(at->detach);
    at->cleanup = nullptr;
    at->stream.clear();
    co_await core::OffIo(detach);  // stopping producers may wait for them
  }
  auto stream = RequestedStream(*c, "DESCRIBE");
  if (!stream) co_return;
  const std::string name = StreamName(*c);
  M().events.Debug().Str("stream", name).Msg("[rtsp] new consumer");
  Log("[RTSP] 创建新的消费者，流名称: " + name);
  c->SessionName = app::UserAgent();

  const core::Query query = RequestQuery(*c);
  c->medias = ParseQuery(query);
  if (c->medias.empty()) {
    Log("[RTSP] 使用默认媒体配置");
    c->medias = DeepCopy(M().default_medias);
  }
  if (First(query, "backchannel") == "1") {
    Log("[RTSP] 启用反向通道音频媒体");
    c->medias.push_back(BackchannelMedia());
  }
  if (auto size = First(query, "pkt_size"); !size.empty()) {
    c->PacketSize = PacketSizeFloor(static_cast<uint16_t>(core::Atoi(size)));
    Log("[RTSP] 设置数据包大小: " + std::to_string(c->PacketSize));
  }
  if (auto level = First(query, "log_level"); !level.empty()) {
    if (auto l = app::ParseLevel(level)) {
      at->level = *l;
      Log("[RTSP] 设置日志级别: " + level);
    }
  }
  c->Source = First(query, "source");

  // A dial holds no thread here; a player that goes meanwhile ends the wait (and the dial
  // with it when nobody else waits).
  Status st;
  if (at->peer) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (stream->AddConsumerAsync(c) || at->peer->PeerGone());
    st = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
  } else {
    st = co_await stream->AddConsumerAsync(c);
  }
  if (!st) {
    EventAt(at->level).Err(st).Str("stream", name).Msg("[rtsp]");
    Log("[RTSP] 添加消费者失败: " + st.error().text());
    co_return;
  }
  Log("[RTSP] 消费者添加成功");
  at->stream = name;
  at->cleanup = [stream, c] {
    Log("[RTSP] 执行清理操作: 移除消费者");
    stream->RemoveConsumer(c);
  };
  std::weak_ptr<Conn> weak = c;
  at->detach = [stream, weak] {
    if (auto conn = weak.lock()) {
      conn->DropTracks();
      stream->DetachConsumer(conn);
    }
  };
}

// Whether an ANNOUNCE may go on: its path names a stream, or a hook waits for publishers there.
bool Publishable(const Conn& c, Attachment& at) {
  at.announced = RequestedStream(c, "ANNOUNCE");
  if (at.announced) return true;
  std::vector<PublishPath> wanted;
  {
    std::lock_guard lock(M().hooks_mu);
    wanted = M().publish_paths;
  }
  for (const auto& w : wanted) {
    if (w(c.URL.path)) return true;
  }
  return false;
}

asio::awaitable<void> OnAnnounce(ConnPtr c, AttachmentPtr at) {
  // Without a stream, a hook takes the connection after RECORD.
  auto stream = std::move(at->announced);
  if (!stream) co_return;
  const std::string name = StreamName(*c);
  if (auto t = First(RequestQuery(*c), "timeout"); !t.empty()) {
    c->Timeout = core::Atoi(t);
    Log("[RTSP] 设置超时时间: " + std::to_string(c->Timeout));
  }
  M().events.Debug().Str("stream", name).Msg("[rtsp] new producer");
  Log("[RTSP] 创建新的生产者，流名称: " + name);
  Log("[RTSP] 添加生产者到流");
  stream->AddProducer(c);
  Log("[RTSP] 生产者添加成功");
  at->stream = name;
  at->cleanup = [stream, c] {
    Log("[RTSP] 执行清理操作: 移除生产者");
    stream->RemoveProducer(c);
  };
}

// Requests and answers in the event log, secrets hidden.
void TraceMessages(Conn& c) {
  if (auto trace = TraceListener(M().events, "server", false)) c.Listen(std::move(trace));
}

asio::awaitable<void> RunCleanup(AttachmentPtr at) {
  if (!at->cleanup) co_return;
  Log("[RTSP] 执行清理操作");
  auto cleanup = std::move(at->cleanup);
  co_await core::OffIo(cleanup);  // stopping producers may wait for them
}

asio::awaitable<void> TcpHandler(ConnPtr c, std::shared_ptr<SocketStream> peer) {
  Log("此方法被执行2");
  Log("[RTSP] 开始处理TCP连接");
  auto at = std::make_shared<Attachment>();
  at->peer = std::move(peer);
  TraceMessages(*c);

  Log("[RTSP] 等待连接接受");
  AcceptHooks hooks;
  hooks.publishable = [at](const ConnPtr& conn) { return Publishable(*conn, *at); };
  hooks.describe = [at](ConnPtr conn) { return OnDescribe(std::move(conn), at); };
  hooks.announce = [at](ConnPtr conn) { return OnAnnounce(std::move(conn), at); };
  Status st = co_await Accept(c, std::move(hooks));
  if (!st) {
    const std::string err = st.error().text();
    if (err == "failed authentication") {
      Log("[RTSP] 认证失败，远程地址: " + c->RemoteAddr);
      M().events.Warn().Str("remote_addr", c->RemoteAddr).Msg("[rtsp] failed authentication");
    } else if (!core::IsEof(st)) {
      EventAt(at->level).Err(st).Caller().Msg();
      Log("[RTSP] 连接接受错误: " + err);
    }
    co_await RunCleanup(at);
    Log("[RTSP] 关闭连接");
    (void)c->Close();
    co_return;
  }

  Log("[RTSP] 连接接受成功");
  Log("[RTSP] 检查处理器");
  std::vector<ConnHandler> hooks_now;
  {
    std::lock_guard lock(M().hooks_mu);
    hooks_now = M().hooks;
  }
  for (const auto& hook : hooks_now) {
    if (hook(c)) {
      Log("[RTSP] 处理器返回true，结束处理");
      co_return;
    }
  }

  if (at->cleanup) {
    Log("[RTSP] 开始处理连接");
    if (Status h = co_await c->Handle(); !h) {
      M().events.Debug().Err(h).Msg("[rtsp] handle");
      Log("[RTSP] 连接处理错误: " + h.error().text());
    } else {
      Log("[RTSP] 连接处理完成");
    }
    co_await RunCleanup(at);
    M().events.Debug().Str("stream", at->stream).Msg("[rtsp] disconnect");
    Log("[RTSP] 连接断开，流名称: " + at->stream);
  }
  Log("[RTSP] 关闭连接");
  (void)c->Close();
  Log("[RTSP] TCP处理程序执行完毕");
}

asio::awaitable<void> AcceptLoop() {
  Log("[rtsp] RTSP 服务器监听协程已启动");
  auto& acceptor = *M().acceptor;
  std::chrono::milliseconds pause{0};
  for (;;) {
    // Each connection on a context of its own, its strand on the same one (see NewServer), so
    // its socket's events are handled by the thread that runs it, with no hop between threads.
    asio::any_io_executor on = core::IoContext().get_executor();
    auto [ec, sock] = co_await acceptor.async_accept(on, kTuple);
    if (ec) {
      Log("[rtsp] 接受连接时出错: " + ec.message());
      if (ec == asio::error::operation_aborted || !core::TransientAcceptError(ec)) co_return;
      // Out of descriptors or similar: the server goes on after a short pause.
      pause = core::NextAcceptPause(pause);
      co_await core::Sleep(pause);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    sock.set_option(core::Tcp::no_delay(true), ec);
    auto peer = std::make_shared<SocketStream>(std::move(sock));
    ConnPtr c = NewServer(peer);
    c->PacketSize = PacketSizeFloor(M().settings.PacketSize);
    if (!api::IsLoopbackPeer(c->RemoteAddr)) {
      c->SetAuth(M().settings.Username, M().settings.Password);
      Log("[rtsp] 已对远程客户端启用认证");
    } else {
      Log("[rtsp] 本地客户端连接跳过认证");
    }
    c->Spawn([c, peer] { return TcpHandler(c, peer); }, "rtsp connection");
    Log("[rtsp] 已启动连接处理协程");
  }
}

Result<std::shared_ptr<core::Producer>> RtspHandler(const std::string& source) {
  SourceOptions options;
  options.user_agent = app::UserAgent();
  // The pull writes its own first line; its lines come with every address masked.
  options.log = [](const std::string& line) { Log(line); };
  options.listener = TraceListener(M().events, "client", true);
  return OpenSource(source, options);
}

}  // namespace

void SetSettings(RTSPSettings settings) { M().settings = std::move(settings); }

void HandleFunc(ConnHandler hook) {
  std::lock_guard lock(M().hooks_mu);
  M().hooks.push_back(std::move(hook));
}

void HandlePublishPath(PublishPath wanted) {
  std::lock_guard lock(M().hooks_mu);
  M().publish_paths.push_back(std::move(wanted));
}

std::string ServerPort() { return M().server_port; }

void Init(core::Registry& registry) {
  Module& m = M();
  Log("[rtsp] 开始初始化 RTSP 服务配置");
  const RTSPSettings& s = m.settings;
  Log("[rtsp] 已设置默认监听地址, 默认查询参数: " + s.Listen + " " + s.DefaultQuery);
  // The password is never published.
  app::SetInfo("rtsp", {{"Listen", s.Listen},
                        {"Username", s.Username},
                        {"DefaultQuery", s.DefaultQuery},
                        {"PacketSize", s.PacketSize}});
  m.events = app::GetLogger("rtsp");

  for (const char* scheme : {"rtsp", "rtsps", "rtspx"}) registry.HandleScheme(scheme, RtspHandler);
  Log("[rtsp] 已注册 RTSP 客户端协议处理器 (rtsp, rtsps, rtspx)");

  if (s.Listen.empty()) {
    Log("[rtsp] 监听地址为空，跳过 RTSP 服务器启动");
    return;
  }
  ProbedListener probed = GetAvailableListenAddr(s.Listen);
  if (probed.port.empty()) {
    Log("警告: 解析监听地址 '" + probed.address + "' 时出错: no free port");
  } else {
    Log("信息: 服务将使用端口 " + probed.port + " 进行监听");
  }
  Log("[rtsp] 最终使用的监听地址: " + probed.address);
  if (!probed.acceptor) {
    m.events.Error().Str("error", "listen tcp " + probed.address + ": no free port")
        .Msg("[rtsp] listen");
    return;
  }
  m.acceptor = std::move(probed.acceptor);
  m.server_port = probed.port;
  // The record names the address really served, so that RTSP links built from it work when
  // the configured port was taken.
  app::SetInfo("rtsp", {{"Listen", probed.address},
                        {"Username", s.Username},
                        {"DefaultQuery", s.DefaultQuery},
                        {"PacketSize", s.PacketSize}});
  m.events.Info().Str("addr", probed.address).Msg("[rtsp] listen");

  if (auto q = ParseUrlQuery(s.DefaultQuery); !q) {
    Log("[rtsp] 解析默认查询参数时出错: " + q.error().text());
  } else {
    m.default_medias = ParseQuery(*q);
    Log("[rtsp] 已解析默认查询参数，生成默认媒体配置 " + std::to_string(m.default_medias.size()));
  }
  core::Spawn(AcceptLoop, "rtsp accept");
  Log("[rtsp] RTSP 服务初始化完成");
}

}  // namespace vidaro::rtsp
