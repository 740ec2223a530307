#ifndef TILTARA_APP_APP_H_
#define TILTARA_APP_APP_H_

// The application object the page calls as "App", and its binding.

#include <atomic>
#include <memory>
#include <string>

#include "shell/bound.h"

namespace tiltara::shell {
class Context;
}

namespace tiltara::app {

// The application object bound to the page as "App".
class App {
 public:
  // The start-up hook: keeps the window context.
  void Startup(shell::Context* ctx) { ctx_.store(ctx); }
  shell::Context* ctx() const { return ctx_.load(); }

  std::string Greet(const std::string& name) const;

 private:
  std::atomic<shell::Context*> ctx_{nullptr};
};

// App's bound face: Greet(name) → "Hello <name>, It's show time!".
shell::BoundObject BindApp(std::shared_ptr<App> app);

}  // namespace tiltara::app

#endif  // TILTARA_APP_APP_H_
