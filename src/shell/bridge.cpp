// The bridge between the page and the bound native objects.

#include "shell/bridge.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "app/log.h"
#include "relay/core/json_parse.h"
#include "relay/core/json_text.h"

namespace tiltara::shell {
namespace {

using nlohmann::json;

// JSON text safe to splice into a script; invalid UTF-8 is replaced, never thrown on.
std::string Js(const json& value) {
  return vidaro::core::JsonText(value);
}

}  // namespace

Bridge::Bridge(std::vector<BoundObject> objects) : objects_(std::move(objects)) {
  for (const auto& o : objects_) {
    auto& table = methods_[o.name];
    for (const auto& [name, fn] : o.methods) table[name] = fn;
  }
}

nlohmann::ordered_json Bridge::Bindings() const {
  nlohmann::ordered_json b = nlohmann::ordered_json::object();
  for (const auto& o : objects_) {
    auto& names = b[o.name] = nlohmann::ordered_json::array();
    for (const auto& m : o.methods) names.push_back(m.first);
  }
  return b;
}

void Bridge::Startup() {
  for (const auto& o : objects_) {
    if (o.on_startup) o.on_startup(this);
  }
}

void Bridge::EmitEvent(const std::string& name, json args) {
  if (!args.is_array()) args = json::array({std::move(args)});
  Post("window.tiltara&&window.tiltara._native.event(" + Js(name) + "," + Js(args) + ");");
}

void Bridge::Post(std::string script) {
  std::lock_guard lock(mu_);
  if (detached_) return;
  queue_.push_back(std::move(script));
  if (!scheduled_) {
    scheduled_ = true;
    // The idle source holds the bridge alive until it has run.
    g_idle_add_full(G_PRIORITY_DEFAULT, &Bridge::Drain,
                    new std::shared_ptr<Bridge>(shared_from_this()),
                    [](void* p) { delete static_cast<std::shared_ptr<Bridge>*>(p); });
  }
}

int Bridge::Drain(void* p) {
  Bridge* self = static_cast<std::shared_ptr<Bridge>*>(p)->get();
  std::deque<std::string> batch;
  {
    std::lock_guard lock(self->mu_);
    batch.swap(self->queue_);
    self->scheduled_ = false;
  }
  if (!self->view_ || batch.empty()) return G_SOURCE_REMOVE;
  std::string script;
  for (auto& s : batch) script += s + "\n";
  webkit_web_view_evaluate_javascript(self->view_, script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

void Bridge::Attach(WebKitWebView* view) {
  std::lock_guard lock(mu_);
  view_ = view;
  // Once the window is gone nothing is delivered; the bridge itself lives on for late threads.
  if (!view) {
    detached_ = true;
    queue_.clear();
  }
}

void Bridge::Settle(double id, bool ok, const json& value) {
  Post("window.tiltara&&window.tiltara._native.settle(" + Js(id) + "," + (ok ? "true" : "false") +
       "," + Js(value) + ");");
}

void Bridge::OnMessage(std::string_view text) {
  // Text nested too deep is dropped like text that is not JSON.
  auto parsed = vidaro::core::ParseJson(text);
  if (!parsed.ok() || !parsed->is_object()) return;
  json msg = std::move(*parsed);
  const std::string kind = msg.value("t", "");
  if (kind == "win") {
    if (on_window) on_window(msg);
    return;
  }
  if (kind != "call" || !msg.contains("id") || !msg["id"].is_number()) return;
  const double id = msg["id"].get<double>();
  const std::string object = msg.value("o", ""), method = msg.value("m", "");
  json args = msg.contains("a") && msg["a"].is_array() ? msg["a"] : json::array();

  auto o = methods_.find(object);
  if (o == methods_.end() || !o->second.count(method)) {
    Settle(id, false, "no such method: " + object + "." + method);
    return;
  }
  BoundMethod fn = o->second.at(method);
  // Each call on a thread of its own: methods may block (a connect, the relay's run loop).
  auto work = [self = shared_from_this(), id, fn = std::move(fn), args = std::move(args), object,
               method] {
    try {
      Result<json> r = fn(args);
      if (r.ok()) {
        self->Settle(id, true, r.value());
      } else {
        self->Settle(id, false, r.error().text());
      }
    } catch (const std::exception& e) {
      app::Log("[Shell] " + object + "." + method + ": " + e.what());
      self->Settle(id, false, std::string(e.what()));
    } catch (...) {
      self->Settle(id, false, std::string("unknown failure"));
    }
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    Settle(id, false, std::string("cannot start a thread: ") + e.what());
  }
}

}  // namespace tiltara::shell
