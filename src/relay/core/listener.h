#ifndef VIDARO_CORE_LISTENER_H_
#define VIDARO_CORE_LISTENER_H_

// An ordered list of event callbacks.

#include <any>
#include <functional>
#include <vector>

namespace vidaro::core {

using EventFunc = std::function<void(const std::any&)>;

// An ordered list of callbacks. Not locked: register before firing.
class Listener {
 public:
  void Listen(EventFunc f) { funcs_.push_back(std::move(f)); }
  void Fire(const std::any& value) const {
    for (const auto& f : funcs_) f(value);
  }

 private:
  std::vector<EventFunc> funcs_;
};

}  // namespace vidaro::core

#endif  // VIDARO_CORE_LISTENER_H_
