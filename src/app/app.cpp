// The "App" object's methods, bound to the page.

#include "app/app.h"

#include <utility>

namespace tiltara::app {

// Lets the page call a shared App: the bound Greet checks its argument before App::Greet runs, and
// the start-up hook hands App its window context.
std::string App::Greet(const std::string& name) const {
  return "Hello " + name + ", It's show time!";
}

shell::BoundObject BindApp(std::shared_ptr<App> app) {
  shell::BoundObject bound;
  bound.name = "App";
  bound.methods.emplace_back("Greet", [app](const nlohmann::json& args) -> Result<nlohmann::json> {
    // The emptiness test must come before args[0] is read.
    if (!args.is_array() || args.empty() || !args[0].is_string()) {
      return Error("Greet: name must be a text");
    }
    return nlohmann::json(app->Greet(args[0].get<std::string>()));
  });
  bound.on_startup = [app](shell::Context* ctx) { app->Startup(ctx); };
  return bound;
}

}  // namespace tiltara::app
