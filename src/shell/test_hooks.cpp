// Hooks for the end-to-end tests, enabled only under WebDriver.

#include "shell/test_hooks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "shell/context.h"

namespace tiltara::shell {

// The null test comes before the string_view is built, because building one from a null pointer is
// undefined. Values other than exactly "1" leave the hooks off.
bool TestHooksEnabled() {
  const char* hooks = std::getenv("TILTARA_TEST_HOOKS");
  return std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr && hooks &&
         std::string_view(hooks) == "1";
}

namespace {

// Gates that Wait blocks on until Release opens them.
struct Gates {
  std::mutex mu;
  std::condition_variable cv;
  // Names are only added, so a gate stays open once released, and a Wait that comes after its
  // Release returns at once.
  std::set<std::string> open;
};

// A missing or non-string first argument becomes an empty name instead of an error.
std::string TextArg(const nlohmann::json& args) {
  return !args.empty() && args[0].is_string() ? args[0].get<std::string>() : std::string();
}

}  // namespace

BoundObject BindTestHooks() {
  // The closures below share ctx and gates through shared_ptr, so both live as long as the methods
  // do. ctx is atomic so that on_startup and Emit may run on different threads.
  auto ctx = std::make_shared<std::atomic<Context*>>(nullptr);
  auto gates = std::make_shared<Gates>();
  BoundObject bound;
  bound.name = "TiltaraTest";
  bound.methods = {
      {"Emit",
       [ctx](const nlohmann::json& args) -> Result<nlohmann::json> {
         if (args.size() != 2 || !args[0].is_string() || !args[1].is_number_integer()) {
           return Error("Emit(name, count)");
         }
         Context* c = ctx->load();
         if (!c) return Error("no window context");
         const int count = args[1].get<int>();
         for (int i = 0; i < count; ++i) c->EmitEvent(args[0], nlohmann::json::array({i}));
         return nlohmann::json(count);
       }},
      {"Wait",
       [gates](const nlohmann::json& args) -> Result<nlohmann::json> {
         std::unique_lock lock(gates->mu);
         const std::string name = TextArg(args);
         // Waiting gives up the lock, which lets Release in; the predicate sends the thread back
         // to waiting when another gate was opened.
         if (!gates->cv.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return gates->open.count(name) > 0; })) {
           return Error("gate " + name + " stayed shut");
         }
         return nlohmann::json(true);
       }},
      {"Release",
       [gates](const nlohmann::json& args) -> Result<nlohmann::json> {
         {
           std::lock_guard lock(gates->mu);
           gates->open.insert(TextArg(args));
         }
         // Waiters for different gates share cv, so all are woken and each checks its own name.
         gates->cv.notify_all();
         return nlohmann::json(nullptr);
       }},
      {"Fail",
       [](const nlohmann::json& args) -> Result<nlohmann::json> {
         return Error(args.empty() || !args[0].is_string() ? std::string("Fail(text)")
                                                           : args[0].get<std::string>());
       }},
  };
  bound.on_startup = [ctx](Context* c) { ctx->store(c); };
  return bound;
}

}  // namespace tiltara::shell
