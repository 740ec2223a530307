#ifndef TILTARA_SHELL_CONTEXT_H_
#define TILTARA_SHELL_CONTEXT_H_

// The window context native objects use to emit events to the page.

#include <string>

#include <nlohmann/json.hpp>

namespace tiltara::shell {

// The window context that the start-up hook hands to native objects. Safe to call from any
// thread; events reach the page in the order they were emitted.
class Context {
 public:
  virtual ~Context() = default;
  // Emits `name` on the page's event bus; `args` is a JSON array of the listener's arguments.
  virtual void EmitEvent(const std::string& name, nlohmann::json args) = 0;
};

}  // namespace tiltara::shell

#endif  // TILTARA_SHELL_CONTEXT_H_
