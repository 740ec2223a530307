// The WebSocket module: the route "api/ws", its read loop and the dispatch of messages by type.
#include "relay/modules/ws/ws.h"

#include <functional>

#include "app/log.h"
#include "relay/core/json_parse.h"
#include "relay/core/net.h"
#include "relay/core/registry.h"
#include "relay/modules/api/api.h"
#include "relay/modules/app/app.h"
#include "relay/modules/streams/secret.h"

namespace vidaro::ws {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tiltara::app::Log;

asio::awaitable<Status> RunHandler(const core::WsHandler* handler, std::shared_ptr<Transport> tr,
                                   Message msg) {
  try {
    co_return co_await (*handler)(std::move(tr), std::move(msg));
  } catch (const std::exception& e) {
    co_return Error(std::string("ws: handler failed: ") + e.what());
  }
}

void CloseTransport(std::shared_ptr<Transport> tr) { tr->Close(); }

// Messages up to this size are parsed where they arrive (a few microseconds); larger ones (an
// SDP offer with many candidates, or a client that sends much) on the worker pool.
constexpr size_t kParseInline = 16 * 1024;

// The connection's messages in arrival order; a handler that streams attaches its output to
// the connection's writer and returns, so the next message is read at once.
asio::awaitable<void> ServeWS(const core::Registry* registry, core::Request r,
                              core::ResponseWriter& w) {
  auto up = co_await w.Upgrade();
  if (!up.ok()) {
    app::GetLogger("api")
        .Error()
        .Err(up.error())
        .Msg("host=" + r.header.Get("Host") + " origin=" + r.header.Get("Origin"));
    // A request that was no upgrade at all is told so; a failed handshake has had its answer
    // from the server already, and this one goes nowhere.
    w.Header().Set("Upgrade", "websocket");
    core::HttpError(w, up.error().text(), 426);
    co_return;
  }
  std::shared_ptr<core::WebSocket> sock = up.value();
  auto tr = std::make_shared<Transport>(r);
  tr->OnWrite([sock](bool binary, std::string_view payload) -> Status {
    if (sock->Send(binary, std::string(payload))) return {};
    return Error("ws: connection closed", ErrorKind::kClosed);
  });
  tr->OnAttach([sock](std::shared_ptr<core::Output> out) { sock->Attach(std::move(out)); });
  tr->OnGone([sock] { return sock->ClientGone(); });
  for (;;) {
    auto m = co_await sock->Read();
    if (!m.ok()) {
      app::GetLogger("api").Trace().Err(m.error()).Msg("[api] ws");
      break;
    }
    Message msg;
    Parsed parsed;
    if (m->data.size() <= kParseInline) {
      parsed = ParseMessage(m->data, msg);
    } else {
      // A large message is parsed by the worker pool, never where other clients wait. Named
      // first, as below.
      std::function<void()> parse = [&] { parsed = ParseMessage(m->data, msg); };
      co_await core::OffIo(std::move(parse));
    }
    if (parsed == Parsed::kTooDeep) {
      tr->Write(Message{"error", "ws: " + core::JsonTooDeepText()});
      continue;
    }
    if (parsed != Parsed::kMessage) break;
    const core::WsHandler* handler = registry->FindMessage(msg.type);
    if (!handler) continue;
    const std::string type = msg.type;
    Status s = co_await RunHandler(handler, tr, std::move(msg));
    // An error may name a source's address: its password never reaches the client.
    if (!s.ok()) {
      tr->Write(Message{"error", type + ": " + streams::MaskCredentials(s.error().text())});
    }
  }
  sock->Close();
  // Close callbacks stop consumers and maybe producers, which may wait for a process.
  // Named first: GCC 12 destroys a capturing lambda written inside a co_await expression
  // twice, which here released the transport twice.
  std::function<void()> close = [tr] { CloseTransport(tr); };
  co_await core::OffIo(std::move(close));
}


const core::Registry* routes = nullptr;  // set by Init, before serving

asio::awaitable<void> ServeApiWS(core::Request r, core::ResponseWriter& w) {
  return ServeWS(routes, std::move(r), w);
}

}  // namespace

// The client's watch is the connection's (a coroutine of the module, not of the transport's
// message code).
boost::asio::awaitable<Status> Transport::ClientGone() {
  std::function<boost::asio::awaitable<Status>()> gone;
  {
    std::lock_guard lock(mu_);
    gone = gone_;
  }
  if (gone) co_return co_await gone();
  co_await core::UntilCancelled();
  co_return Error("websocket: client gone", ErrorKind::kClosed);
}

void Transport::OnGone(std::function<boost::asio::awaitable<Status>()> f) {
  std::lock_guard lock(mu_);
  gone_ = std::move(f);
}

void Init(core::Registry& registry) {
  Log("[WebSocket] 开始初始化WebSocket模块");
  (void)app::GetLogger("api");
  Log("[WebSocket] 获取API日志记录器完成");
  Log("[WebSocket] 初始化WebSocket配置，Origin: ");
  app::GetLogger("api").Info().Msg("[api] ws origin=");
  Log("[WebSocket] 注册WebSocket API处理器: api/ws");
  routes = &registry;
  api::HandleFunc(registry, "api/ws", ServeApiWS);
  Log("[WebSocket] WebSocket模块初始化完成");
}

}  // namespace vidaro::ws
