#ifndef TILTARA_SHELL_BRIDGE_H_
#define TILTARA_SHELL_BRIDGE_H_

// The bridge between the page and the native objects.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bound.h"
#include "shell/context.h"

typedef struct _WebKitWebView WebKitWebView;

namespace tiltara::shell {

// Joins the bound objects to the page: page calls run each on a thread of their own, and their
// answers and native events go back through one queue drained on the GTK main loop, so the page
// sees them in the order they happened.
class Bridge : public Context, public std::enable_shared_from_this<Bridge> {
 public:
  explicit Bridge(std::vector<BoundObject> objects);

  // Context: any thread.
  void EmitEvent(const std::string& name, nlohmann::json args) override;

  // {"App": ["Greet"], ...} in binding order, for the page runtime.
  nlohmann::ordered_json Bindings() const;
  // Calls every object's start-up hook with this context.
  void Startup();

  // Main thread: where scripts go, and the end of delivery (nullptr).
  void Attach(WebKitWebView* view);
  // Main thread: a message posted by the page runtime. Window actions go to `on_window`.
  void OnMessage(std::string_view text);
  std::function<void(const nlohmann::json& msg)> on_window;

  // Any thread: queues a script for the page (dropped once detached).
  void Post(std::string script);

 private:
  static int Drain(void* self);
  void Settle(double id, bool ok, const nlohmann::json& value);

  std::vector<BoundObject> objects_;
  std::map<std::string, std::map<std::string, BoundMethod>, std::less<>> methods_;

  std::mutex mu_;
  std::deque<std::string> queue_;
  bool scheduled_ = false;
  bool detached_ = false;
  WebKitWebView* view_ = nullptr;  // main thread only
};

}  // namespace tiltara::shell

#endif  // TILTARA_SHELL_BRIDGE_H_
