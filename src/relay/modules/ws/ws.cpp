#include "relay/modules/ws/ws.h"

#include <thread>

#include "app/log.h"
#include "relay/core/registry.h"
#include "relay/modules/api/api.h"
#include "relay/modules/app/app.h"

namespace vidaro::ws {
namespace {

using nlohmann::json;
using tiltara::app::Log;

// A message is a JSON object with a text "type" and any "value"; anything else is not one.
bool ParseMessage(const std::string& data, Message& msg) {
  json j = json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  if (auto it = j.find("type"); it != j.end()) {
    if (it->is_string()) {
      msg.type = it->get<std::string>();
    } else if (!it->is_null()) {
      return false;
    }
  }
  if (auto it = j.find("value"); it != j.end()) msg.value = *it;
  return true;
}

void RunHandler(core::WsHandler handler, std::shared_ptr<Transport> tr, Message msg) {
  Status s;
  try {
    s = handler(tr, msg);
  } catch (const std::exception& e) {
    s = Error(std::string("ws: handler failed: ") + e.what());
  }
  if (!s.ok()) tr->Write(Message{"error", msg.type + ": " + s.error().text()});
}

void ServeWS(const core::Registry& registry, core::ResponseWriter& w, const core::Request& r) {
  auto up = w.Upgrade();
  if (!up.ok()) {
    app::GetLogger("api")
        .Error()
        .Err(up.error())
        .Msg("host=" + r.header.Get("Host") + " origin=" + r.header.Get("Origin"));
    return;
  }
  std::shared_ptr<core::WebSocket> sock = up.value();
  auto tr = std::make_shared<Transport>(r);
  tr->OnWrite([sock](bool binary, std::string_view payload) {
    return binary ? sock->WriteBinary(core::AsBytes(payload)) : sock->WriteText(payload);
  });
  for (;;) {
    auto m = sock->Read();
    if (!m.ok()) {
      app::GetLogger("api").Trace().Err(m.error()).Msg("[api] ws");
      break;
    }
    Message msg;
    if (!ParseMessage(m->data, msg)) break;
    const core::WsHandler* handler = registry.FindMessage(msg.type);
    if (!handler) continue;
    // One task per message: a handler may block for as long as its output streams.
    std::thread(RunHandler, *handler, tr, std::move(msg)).detach();
  }
  sock->Close();
  tr->Close();
}

}  // namespace

void Init(core::Registry& registry) {
  Log("[WebSocket] 开始初始化WebSocket模块");
  (void)app::GetLogger("api");
  Log("[WebSocket] 获取API日志记录器完成");
  Log("[WebSocket] 初始化WebSocket配置，Origin: ");
  app::GetLogger("api").Info().Msg("[api] ws origin=");
  Log("[WebSocket] 注册WebSocket API处理器: api/ws");
  api::HandleFunc(registry, "api/ws", [&registry](core::ResponseWriter& w, const core::Request& r) {
    ServeWS(registry, w, r);
  });
  Log("[WebSocket] WebSocket模块初始化完成");
}

}  // namespace vidaro::ws
