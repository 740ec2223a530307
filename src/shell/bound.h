#ifndef TILTARA_SHELL_BOUND_H_
#define TILTARA_SHELL_BOUND_H_

// Native objects and methods bound to the page.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tiltara::shell {

class Context;

// One method the page may call. `args` is the JSON array of the call's arguments. The page's
// promise resolves with the value or is rejected with the error's text. Runs on a thread of its
// own, so it may block.
using BoundMethod = std::function<Result<nlohmann::json>(const nlohmann::json& args)>;

// A native object bound to the page under `name` (reached as tiltara.bound.<name>.<method>).
struct BoundObject {
  std::string name;
  std::vector<std::pair<std::string, BoundMethod>> methods;
  // Called once with the window context before the page can call anything; may be empty.
  std::function<void(Context*)> on_startup;
};

}  // namespace tiltara::shell

#endif  // TILTARA_SHELL_BOUND_H_
