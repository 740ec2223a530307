// The webrtc module: its settings, the two APIs, candidates, and the WebSocket and HTTP handlers.
#include "relay/modules/webrtc/webrtc.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/log.h"
#include "relay/core/net.h"
#include "relay/core/registry.h"
#include "relay/modules/api/api.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/webrtc/internal.h"
#include "relay/modules/ws/ws.h"
#include "relay/pkg/webrtc/api.h"
#include "relay/pkg/webrtc/medias.h"
#include "relay/pkg/webrtc/public_ip.h"
#include "relay/pkg/xnet/xnet.h"

namespace vidaro::webrtc {

using tiltara::app::Log;

namespace {

// Keeps the settings, APIs and candidates that the WebRTC handlers share, and runs the signalling
// over WebSocket. Init probes a listening port, builds the server and client APIs and then
// registers the handlers, so no handler is registered before its API is set. For an offer,
// AsyncHandler finds the stream, creates the connection, attaches it, sends the answer and lets
// the candidates follow; CandidateHandler feeds in those of the peer. One mutex guards the state,
// and readers copy what they need under it and let go before they wait or call a function that
// locks it again.
struct Module {
  std::mutex mu;
  Settings settings;
  // Holds this default until Init succeeds, so ListenAddr reports it even when the server API
  // could not be made.
  std::string listen = ":8555";
  // Both API pointers stay null until Init has succeeded, which is what the "not initialised"
  // errors test.
  std::shared_ptr<rtc::Api> server_api;
  std::shared_ptr<rtc::Api> client_api;
  StaticCandidates static_candidates;
  // Built from the defaults in `settings`, so that member has to stay declared above this one:
  // members are initialised in the order of their declaration.
  std::shared_ptr<PublicIP> public_ip =
      std::make_shared<PublicIP>(settings.stun_host, static_cast<uint16_t>(settings.stun_port));
  bool ready = false;
};

Module& M() {
  static Module* m = new Module();  // handlers may run until the process ends
  return *m;
}

// Hands out a shared pointer, so an address lookup in progress keeps its object when SetSettings
// swaps in another.
std::shared_ptr<PublicIP> ModulePublicIP() {
  std::lock_guard lock(M().mu);
  return M().public_ip;
}

// Takes the module mutex, as ModuleIceTimeout does, so neither may be called with it held.
std::vector<rtc::IceServer> ModuleIceServers() {
  std::lock_guard lock(M().mu);
  const auto& s = M().settings;
  return {rtc::IceServer{{"stun:" + s.stun_host + ":" + std::to_string(s.stun_port)}, "", ""}};
}

std::chrono::milliseconds ModuleIceTimeout() {
  std::lock_guard lock(M().mu);
  return M().settings.ice_timeout;
}

// Whether a TCP listener can take host:port (opened and closed at once).
Status TryListen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The host has to be a literal address, since AI_NUMERICHOST rules out a name lookup that could
  // block. AI_PASSIVE together with a null host asks for the wildcard address.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
      rc != 0) {
    return Error(std::string("listen tcp: ") + gai_strerror(rc));
  }
  // With no host, the IPv6 wildcard (both families) when there is one.
  addrinfo* pick = res;
  // The loop condition includes host.empty(), so with a given host the first result is kept as it
  // is.
  for (addrinfo* a = res; host.empty() && a; a = a->ai_next) {
    if (a->ai_family == AF_INET6) pick = a;
  }
  Status st;
  int fd = socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
  if (fd < 0) {
    st = Error(std::string("listen tcp: socket: ") + std::strerror(errno));
  } else {
    int one = 1;
    // Lets the probe take a port whose old connections are still in TIME_WAIT, for instance just
    // after a restart.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (pick->ai_family == AF_INET6) {
      int zero = 0;
      // Turns off the IPv6-only mode, whose default depends on the system, so the wildcard probe
      // also covers IPv4.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || listen(fd, 1) != 0) {
      st = Error("listen tcp " + host + ":" + service + ": bind: " + std::strerror(errno));
    }
    close(fd);
  }
  freeaddrinfo(res);
  return st;
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
// the port: "::1" and 8555 give "[::1]:8555", and an empty host gives ":8555".
std::string Join(const std::string& host, int port) {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// --- WebSocket signalling ---

// Holds local candidates back until the answer has gone out, so the answer is always the
// first message about a connection; nothing waits on a thread meanwhile.
struct AnswerGate {
  std::mutex mu;
  bool sent = false;
  std::vector<std::string> held;
  // Weak because the connection's listener owns the gate: the connection must not keep the
  // client's transport alive. Once the transport is gone, candidates are logged and dropped.
  std::weak_ptr<ws::Transport> tr;

  void Candidate(const std::string& line) {
    std::shared_ptr<ws::Transport> t;
    {
      std::lock_guard lock(mu);
      if (!sent) {
        held.push_back(line);
        return;
      }
      // The transport is locked here but written to after the mutex is released, so a slow write
      // does not hold up other candidates or Open.
      t = tr.lock();
    }
    Log("[WebRTC] 发现ICE候选: " + line);
    if (t) t->Write(ws::Message{"webrtc/candidate", line});
  }
  void Open() {
    std::vector<std::string> lines;
    std::shared_ptr<ws::Transport> t;
    {
      std::lock_guard lock(mu);
      // A second call does nothing. Otherwise the flag and the swap change under one lock, so each
      // line is either in the batch sent below or sees `sent` and goes out by itself. Between
      // those two groups the order may vary.
      if (sent) return;
      sent = true;
      lines.swap(held);
      t = tr.lock();
    }
    for (const auto& line : lines) {
      Log("[WebRTC] 发现ICE候选: " + line);
      if (t) t->Write(ws::Message{"webrtc/candidate", line});
    }
  }
};

struct OfferV2 {
  std::string sdp;
  // Unset means the client named no servers and the module's defaults apply. A list that is
  // present but empty still counts as the client's choice.
  std::optional<std::vector<rtc::IceServer>> ice_servers;
};

// Null and absent fields are treated alike. A missing sdp is no error here: it stays empty and is
// left for SetOffer to judge. A present sdp of another type is refused.
Result<OfferV2> DecodeV2(const ws::Message& msg) {
  if (!msg.value.is_object()) {
    return Error::Wrap("JSON反序列化失败", Error("value is not an object"));
  }
  OfferV2 o;
  if (auto it = msg.value.find("sdp"); it != msg.value.end() && !it->is_null()) {
    if (!it->is_string()) return Error::Wrap("JSON反序列化失败", Error("sdp is not a text"));
    o.sdp = it->get<std::string>();
  }
  if (auto it = msg.value.find("ice_servers"); it != msg.value.end() && !it->is_null()) {
    auto servers = UnmarshalICEServers(it->dump());
    if (!servers.ok()) return Error::Wrap("JSON反序列化失败", servers.error());
    std::vector<rtc::IceServer> out;
    for (auto& s : *servers) out.push_back({s.urls, s.username, s.credential});
    o.ice_servers = std::move(out);
  }
  return o;
}

// Called once the offer is set, because a remote candidate can be applied only when there is a
// remote description. It drains what CandidateHandler held, then makes the connection the target
// of later candidates.
boost::asio::awaitable<void> BindToClient(std::shared_ptr<ws::Transport> tr,
                                          std::shared_ptr<Conn> conn) {
  tr->WithContext([&](std::map<std::string, std::any>& ctx) {
    if (auto it = ctx.find("candidate"); it != ctx.end()) {
      // The pointer form of any_cast gives null on another type instead of throwing.
      if (auto* lines = std::any_cast<std::vector<std::string>>(&it->second)) {
        for (const auto& line : *lines) (void)conn->pc()->AddIceCandidate(line);
      }
      ctx.erase(it);
    }
    // Stored as exactly std::shared_ptr<Conn>, the type CandidateHandler casts to. The context
    // thereby co-owns the connection, and a later successful offer from the same client replaces
    // it.
    ctx["webrtc"] = conn;
  });
  for (const auto& line : co_await StaticCandidateLines()) {
    if (!line.empty()) tr->Write(ws::Message{"webrtc/candidate", line});
  }
}

// Here the query alone sets the role, "src" for a viewer and otherwise "dst" for a publisher; the
// offer's media are not consulted as they are for HTTP. The message type picks the format:
// "webrtc" carries JSON and may name ICE servers, while "webrtc/offer" is bare SDP, and the answer
// goes back in the same format.
boost::asio::awaitable<Status> AsyncHandler(std::shared_ptr<ws::Transport> tr, ws::Message msg) {
  Log("[WebRTC] 开始处理异步WebRTC连接请求");
  const auto& req = tr->Request();
  std::shared_ptr<streams::Stream> stream;
  core::Mode mode;
  if (!req.QueryValue("src").empty()) {
    // The whole query is passed on for a viewer, while a publisher has to name a stream that Get
    // finds. With neither parameter, `stream` stays null and the request fails below.
    stream = streams::GetOrPatch(req.query);
    mode = core::Mode::kPassiveConsumer;
    Log("[WebRTC] 创建被动消费者，流名称: " + req.QueryValue("src"));
  } else {
    const std::string dst = req.QueryValue("dst");
    if (!dst.empty()) stream = streams::Get(dst);
    mode = core::Mode::kPassiveProducer;
    Log("[WebRTC] 创建被动生产者，流名称: " + dst);
  }
  if (!stream) {
    Log("[WebRTC] 未找到对应的流，返回错误: stream not found");
    co_return Error("stream not found");
  }
  Log("[WebRTC] 成功获取流实例");
  const bool v2 = msg.type == "webrtc";
  Log(std::string("[WebRTC] 检测API版本: ") + (v2 ? "V2(JSON)" : "V1(SDP)"));
  OfferV2 offer;
  if (v2) {
    Log("[WebRTC] 解析V2格式的Offer消息");
    auto o = DecodeV2(msg);
    if (!o.ok()) {
      Log("[WebRTC] 解析Offer消息失败: " + o.error().text());
      co_return o.error();
    }
    offer = std::move(*o);
  } else {
    offer.sdp = msg.String();
    Log("[WebRTC] 使用V1格式的原始SDP Offer");
  }
  Log("[WebRTC] 创建新的PeerConnection实例");
  Result<std::shared_ptr<rtc::PeerConnection>> pc = Error("webrtc: not initialised");
  if (offer.ice_servers) {
    Log("[WebRTC] 使用自定义ICE服务器，数量: " + std::to_string(offer.ice_servers->size()));
    pc = ServerPeerConnection(*offer.ice_servers);
  } else {
    Log("[WebRTC] 使用默认ICE服务器配置");
    pc = PeerConnectionFactory(false);
  }
  if (!pc.ok()) {
    Log("[WebRTC] 创建PeerConnection失败: " + pc.error().text());
    co_return pc.error();
  }
  Log("[WebRTC] PeerConnection创建成功");

  // Shared with the listener, so the gate lives on after this coroutine has returned, for
  // candidates that are found late.
  auto gate = std::make_shared<AnswerGate>();
  gate->tr = tr;
  auto conn = Conn::New(*pc);
  conn->Mode = static_cast<uint8_t>(mode);
  conn->Protocol = "ws";
  conn->UserAgent = req.header.Get("User-Agent");
  conn->RemoteAddr = req.remote_addr;
  Log("[WebRTC] 创建WebRTC连接，模式: " + core::ModeString(conn->Mode) + ", 协议: ws");

  std::weak_ptr<streams::Stream> weak_stream = stream;
  std::weak_ptr<Conn> weak_conn = conn;
  // Installed before SetOffer, so no state change or candidate of the exchange is missed. The
  // stream and the connection are captured weakly, since the connection holds this callback and
  // would otherwise keep itself alive.
  conn->Listen([weak_stream, weak_conn, gate, mode](const Event& e) {
    if (auto* s = std::get_if<rtc::PeerConnectionState>(&e)) {
      Log(std::string("[WebRTC] PeerConnection状态变更: ") + rtc::PeerConnectionStateName(*s));
      if (*s != rtc::PeerConnectionState::kClosed) return;
      auto st = weak_stream.lock();
      auto c = weak_conn.lock();
      if (!st || !c) return;
      if (mode == core::Mode::kPassiveConsumer) {
        Log("[WebRTC] 连接关闭，移除消费者");
        st->RemoveConsumer(c);
      } else {
        Log("[WebRTC] 连接关闭，移除生产者");
        st->RemoveProducer(c);
      }
    } else if (auto* c = std::get_if<rtc::Candidate>(&e)) {
      if (ModuleFilterCandidate(c)) gate->Candidate(c->Line());
    }
  });

  Log("[WebRTC] 收到Offer SDP，长度: " + std::to_string(offer.sdp.size()) + " 字符");
  Log("[WebRTC] 设置远程Offer");
  Status st;
  Result<std::string> answer = std::string();
  co_await core::OffIo([&] {
    st = conn->SetOffer(offer.sdp);
    if (!st.ok()) {
      Log("[WebRTC] 设置Offer失败: " + st.error().text());
      return;
    }
    Log("[WebRTC] Offer设置成功");
  });
  if (st.ok() && mode == core::Mode::kPassiveConsumer) {
    // Attaching may dial the stream's source: awaited, holding no thread meanwhile, and ended
    // by a client that closes.
    Log("[WebRTC] 添加消费者到流");
    // Holds the transport strongly, so that ClientGone can be awaited for as long as the attach
    // lasts.
    std::function<boost::asio::awaitable<Status>()> gone = [tr] { return tr->ClientGone(); };
    st = co_await stream->AddConsumerAsync(conn, std::move(gone));
    if (!st.ok()) {
      Log("[WebRTC] 添加消费者失败: " + st.error().text());
      co_await core::OffIo([&] { (void)conn->Close(); });
    } else {
      Log("[WebRTC] 消费者添加成功");
    }
  }
  // After a failed offer or attach this step does nothing, and the error in `st` is returned
  // further down.
  co_await core::OffIo([&] {
    if (!st.ok()) return;
    if (mode != core::Mode::kPassiveConsumer) {
      Log("[WebRTC] 添加生产者到流");
      stream->AddProducer(conn);
      Log("[WebRTC] 生产者添加成功");
    }
    Log("[WebRTC] 生成Answer SDP");
    // The answer is made without waiting for gathering to finish: candidates follow as messages of
    // their own through the gate.
    answer = conn->GetAnswer();
    Log("[WebRTC] Answer SDP生成完成，长度: " + std::to_string(answer.ok() ? answer->size() : 0) +
        " 字符");
    if (!answer.ok()) {
      Log("[WebRTC] 生成Answer失败: " + answer.error().text());
      (void)conn->Close();  // nobody can reach it: off the stream at once
    }
  });
  // A client that goes before ICE has connected leaves nobody to finish the exchange. One
  // whose ICE is up may be finishing DTLS (a peer may close its socket once it is connected
  // itself): that has its own deadline. Messages of one client are handled in turn, so the
  // client is still here now.
  tr->OnClose([weak_conn] {
    auto c = weak_conn.lock();
    if (!c) return;
    const rtc::TransportState ice = c->pc()->IceConnectionState();
    if (ice == rtc::TransportState::kNew || ice == rtc::TransportState::kChecking) {
      (void)c->Close();
    }
  });
  if (!st.ok()) {
    // The gate is opened on failure too, which empties it and stops it from collecting further
    // lines. As BindToClient is not reached, remote candidates held so far stay in the context for
    // the client's next offer.
    gate->Open();
    co_return st;
  }
  if (!answer.ok()) {
    gate->Open();
    co_return answer.error();
  }
  Log("[WebRTC] 发送Answer到客户端");
  if (v2) {
    tr->Write(ws::Message{"webrtc", {{"type", "answer"}, {"sdp", *answer}}});
    Log("[WebRTC] 使用V2格式发送Answer");
  } else {
    tr->Write(ws::Message{"webrtc/answer", *answer});
    Log("[WebRTC] 使用V1格式发送Answer");
  }
  // Has to come after the answer is written, or candidates could overtake it.
  gate->Open();
  Log("[WebRTC] Answer发送完成");
  Log("[WebRTC] 开始异步ICE候选收集");
  co_await BindToClient(tr, conn);
  Log("[WebRTC] 异步WebRTC处理完成");
  co_return Status();
}

// Passes a candidate straight to the connection that BindToClient stored, or holds it when there
// is none yet. The result is success either way, even if the line is dropped.
boost::asio::awaitable<Status> CandidateHandler(std::shared_ptr<ws::Transport> tr,
                                                ws::Message msg) {
  const std::string line = msg.String();
  tr->WithContext([&](std::map<std::string, std::any>& ctx) {
    if (auto it = ctx.find("webrtc"); it != ctx.end()) {
      if (auto* c = std::any_cast<std::shared_ptr<Conn>>(&it->second)) {
        (void)(*c)->pc()->AddIceCandidate(line);
        return;
      }
    }
    auto& slot = ctx["candidate"];
    // Indexing the map creates an empty std::any on first use, which is given its vector here.
    if (!slot.has_value()) slot = std::vector<std::string>();
    if (auto* lines = std::any_cast<std::vector<std::string>>(&slot)) {
      (void)HoldEarlyCandidate(*lines, line);
    }
  });
  co_return Status();
}

}  // namespace

void SetSettings(Settings s) {
  // Built before the lock and before `s` is moved from, as it reads the host and port out of it.
  auto public_ip = std::make_shared<PublicIP>(s.stun_host, static_cast<uint16_t>(s.stun_port));
  std::lock_guard lock(M().mu);
  // The STUN server, ICE timeout and filters are read again for new connections and so take effect
  // on them. The listening address and the candidate list are read by Init, so they have to be set
  // before it runs.
  M().settings = std::move(s);
  M().public_ip = std::move(public_ip);
}

std::string ListenAddr() {
  std::lock_guard lock(M().mu);
  return M().listen;
}

std::string GetAvailableListenAddr(const std::string& address) {
  std::string host, port_text;
  int start = 8555;
  const bool split = xnet::SplitHostPort(address, host, port_text);
  // An address that does not split, such as "8555", is tried as a bare port, and the result is
  // then ":8555".
  const std::string& number = split ? port_text : address;
  try {
    size_t used = 0;
    start = std::stoi(number, &used);
    // std::stoi accepts trailing text, so "85x" would pass as 85 without this check. Text that is
    // no number at all throws, and both cases fall back to 8555.
    if (used != number.size()) start = 8555;
  } catch (...) {
    start = 8555;
  }
  // Whatever a failed split may have left in the host is not used.
  if (!split) host.clear();
  int port = start;
  for (int i = 0; i < 100; ++i) {
    const std::string candidate = Join(host, port);
    // A port out of range is not probed but uses up a try. From 70000 the next one is 1024, and
    // from 65534 the order is 65534, 65535, 1024, 1025.
    Status st = port >= 0 && port <= 65535 ? TryListen(host, port) : Error("invalid port");
    if (st.ok()) {
      if (port == start) {
        Log("端口 " + std::to_string(port) + " 可用，将使用此端口");
      } else {
        Log("端口 " + std::to_string(start) + " 不可用，已自动切换到端口 " + std::to_string(port));
      }
      return candidate;
    }
    Log("端口 " + std::to_string(port) + " 不可用: " + st.error().text() + "，尝试下一个端口");
    port = port + 1 > 65535 ? 1024 : port + 1;
  }
  Log("警告：在尝试 100 个端口后未找到可用端口，将使用原始地址");
  // With no port found the caller gets its own text back unchanged, so the result is not proof
  // that the port is free.
  return address;
}

Result<std::shared_ptr<rtc::PeerConnection>> PeerConnectionFactory(bool active) {
  Log(active ? "[WebRTC] 创建活跃端(客户端)PeerConnection"
             : "[WebRTC] 创建被动端(服务器)PeerConnection");
  std::shared_ptr<rtc::Api> api;
  {
    // The scope ends before ModuleIceServers and ModuleIceTimeout are called: they lock the same
    // mutex, which is not recursive, and would deadlock inside it.
    std::lock_guard lock(M().mu);
    api = active ? M().client_api : M().server_api;
  }
  if (!api) return Error("webrtc: not initialised");
  rtc::Configuration cfg;
  cfg.ice_servers = ModuleIceServers();
  cfg.sdp_semantics = rtc::SdpSemantics::kUnifiedPlanWithFallback;
  cfg.ice_connect_timeout = ModuleIceTimeout();
  return api->NewPeerConnection(std::move(cfg));
}

Result<std::shared_ptr<rtc::PeerConnection>> ServerPeerConnection(
    std::vector<rtc::IceServer> servers) {
  std::shared_ptr<rtc::Api> api;
  {
    std::lock_guard lock(M().mu);
    api = M().server_api;
  }
  if (!api) return Error("webrtc: not initialised");
  rtc::Configuration cfg;
  cfg.ice_servers = std::move(servers);
  cfg.ice_connect_timeout = ModuleIceTimeout();
  return api->NewPeerConnection(std::move(cfg));
}

// Builds a new API for each call from a copy of the current filters, so it works without Init and
// has no "not initialised" case.
Result<std::shared_ptr<rtc::PeerConnection>> FreshPeerConnection(
    std::vector<rtc::IceServer> servers) {
  Filters filters;
  {
    std::lock_guard lock(M().mu);
    filters = M().settings.filters;
  }
  // The program passes no filters here; tests keep their loopback ones.
  auto api = NewServerAPI("", "", &filters);
  if (!api.ok()) return api.error();
  rtc::Configuration cfg;
  cfg.ice_servers = std::move(servers);
  cfg.ice_connect_timeout = ModuleIceTimeout();
  return (*api)->NewPeerConnection(std::move(cfg));
}

bool HoldEarlyCandidate(std::vector<std::string>& held, std::string_view line) {
  // With the limits of 64 and 1024, the 65th line is refused, and a line of 1024 bytes is kept
  // where one of 1025 is not. A client that sends candidates without ever making an offer
  // therefore cannot grow the list without end.
  if (held.size() >= kMaxEarlyCandidates || line.size() > kMaxCandidateLine) return false;
  held.emplace_back(line);
  return true;
}

bool ModuleFilterCandidate(const rtc::Candidate* c) {
  std::lock_guard lock(M().mu);
  // Runs with the module mutex held, so FilterCandidate must not call back into functions here
  // that lock it.
  return FilterCandidate(M().settings.filters, c);
}

boost::asio::awaitable<Result<std::string>> GetPublicIP() {
  // The temporary shared pointer lives until the end of the full expression, so it spans the wait.
  co_return co_await ModulePublicIP()->Get();
}

boost::asio::awaitable<Result<std::string>> GetCachedPublicIP() {
  co_return co_await ModulePublicIP()->Cached();
}

boost::asio::awaitable<std::vector<std::string>> StaticCandidateLines() {
  std::vector<Address> entries;
  std::shared_ptr<PublicIP> public_ip;
  {
    // Entries are copied so that the lock is gone before the first co_await: the coroutine may
    // resume on another thread, and a std::mutex has to be unlocked by the one that locked it.
    std::lock_guard lock(M().mu);
    entries = M().static_candidates.entries();
    public_ip = M().public_ip;
  }
  std::vector<std::string> out;
  for (const auto& a : entries) {
    const std::string host = co_await public_ip->Host(a);
    // An entry that gives no line is skipped, so callers receive no empty ones.
    if (auto line = StaticCandidates::Marshal(a, host); !line.empty()) out.push_back(line);
  }
  co_return out;
}

void Init(core::Registry& registry) {
  Log("[WebRTC] 开始初始化WebRTC模块");
  Settings settings;
  {
    std::lock_guard lock(M().mu);
    // Works on a copy, because probing ports and building the APIs take time and should not hold
    // up readers of the state.
    settings = M().settings;
  }
  std::string address = GetAvailableListenAddr(settings.listen);
  {
    std::string host, port;
    if (!xnet::SplitHostPort(address, host, port)) {
      Log("警告: 解析监听地址 '" + address + "' 时出错: missing port in address");
    } else {
      Log("信息: 服务将使用端口 " + port + " 进行监听");
    }
  }
  Log("[WebRTC] 最终使用的监听地址: " + address);
  std::string network;
  if (const size_t slash = address.find('/'); slash != std::string::npos) {
    network = address.substr(slash + 1);
    address.resize(slash);
  }
  Log("[WebRTC] 解析监听地址: 地址=" + address + ", 网络=" + network);
  for (const auto& candidate : settings.candidates) {
    Log("[WebRTC] 添加候选地址: " + candidate);
    // Locked anew for each entry and after the log call, so the mutex is held just for the
    // insertion.
    std::lock_guard lock(M().mu);
    M().static_candidates.AddCandidate(network, candidate);
  }
  auto server = NewServerAPI(network, address, &settings.filters);
  if (!server.ok()) {
    Log("[WebRTC] 创建服务器API失败: " + server.error().text());
    // Leaves before any handler is registered, so after this failure neither the WebSocket
    // messages nor "api/webrtc" reach this module.
    return;
  }
  std::shared_ptr<rtc::Api> client = *server;
  Log("[WebRTC] 客户端API初始化为服务器API");
  // With a listening address, dialling out gets an API of its own without listeners. If that one
  // cannot be made, the server API keeps serving both roles.
  if (!address.empty()) {
    auto c = NewServerAPI("", "", &settings.filters);
    if (c.ok()) client = *c;
  }
  Log("[WebRTC] ICE服务器数量: 1, SDP语义: UnifiedPlanWithFallback");
  {
    // The address and both APIs are published under one lock, so a reader cannot see one API set
    // and the other still null.
    std::lock_guard lock(M().mu);
    M().listen = address;
    M().server_api = *server;
    M().client_api = client;
    M().ready = true;
  }
  registry.HandleMessage("webrtc", AsyncHandler);
  registry.HandleMessage("webrtc/offer", AsyncHandler);
  registry.HandleMessage("webrtc/candidate", CandidateHandler);
  api::HandleFunc(registry, "api/webrtc", SyncHandler);
  registry.HandleScheme("webrtc", StreamsHandler);
}

}  // namespace vidaro::webrtc
