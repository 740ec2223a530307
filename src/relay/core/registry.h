#ifndef VIDARO_CORE_REGISTRY_H_
#define VIDARO_CORE_REGISTRY_H_

// Where the modules meet: routes, source schemes, consumers and WebSocket message handlers.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "relay/core/connection.h"
#include "relay/core/http.h"

namespace vidaro::ws {
class Transport;
struct Message;
}  // namespace vidaro::ws

namespace vidaro::core {

// A message handler runs on its connection's strand, in arrival order; one that streams attaches its
// output and returns.
using WsHandler =
    std::function<boost::asio::awaitable<Status>(std::shared_ptr<ws::Transport>, ws::Message)>;
using SourceHandler = std::function<Result<std::shared_ptr<Producer>>(const std::string& source)>;
using SourceRedirect = std::function<Result<std::string>(const std::string& source)>;

// Where modules meet: HTTP routes, WebSocket message types and source schemes, all filled by
// the modules' Init before the server accepts. Seal() ends registration; after it every
// lookup is lock-free and registering is a programming error.
class Registry {
 public:
  // The largest request body a route takes unless it says otherwise.
  static constexpr size_t kBodyLimit = 16 * 1024 * 1024;
  struct Route {
    HttpHandler handler;
    size_t body_limit = kBodyLimit;
  };

  // A path without a leading "/" is served at "/" + path. One path once.
  void HandleFunc(std::string path, HttpHandler handler, size_t body_limit = kBodyLimit);
  void HandleMessage(std::string type, WsHandler handler);  // replaces an earlier one
  void HandleScheme(std::string scheme, SourceHandler handler);
  void RedirectScheme(std::string scheme, SourceRedirect redirect);
  void Seal();
  bool sealed() const { return sealed_.load(std::memory_order_acquire); }

  // Exact for paths without a trailing "/", subtree for those with one; the longest wins, so
  // "/" takes the rest. nullptr when nothing matches.
  const Route* FindRoute(std::string_view path) const;
  const WsHandler* FindMessage(std::string_view type) const;
  const SourceHandler* FindScheme(std::string_view scheme) const;
  const SourceRedirect* FindRedirect(std::string_view scheme) const;

  // "api/streams" -> "/api/streams", "" -> "/".
  static std::string RoutePath(std::string_view path);

 private:
  void CheckOpen(std::string_view what) const;

  mutable std::mutex mu_;  // registration only
  std::atomic<bool> sealed_{false};
  std::map<std::string, Route, std::less<>> routes_;
  std::map<std::string, WsHandler, std::less<>> messages_;
  std::map<std::string, SourceHandler, std::less<>> schemes_;
  std::map<std::string, SourceRedirect, std::less<>> redirects_;
};

}  // namespace vidaro::core

#endif  // VIDARO_CORE_REGISTRY_H_
