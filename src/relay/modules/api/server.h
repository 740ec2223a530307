// The relay's HTTP server, as the API module starts and stops it.
#ifndef VIDARO_MODULES_API_SERVER_H_
#define VIDARO_MODULES_API_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "relay/core/http.h"

namespace vidaro::api {

// The HTTP server layer: the only code that sees the network library. Each connection is a
// coroutine on its own strand, and its handler is awaited there, as a coroutine on that strand:
// a handler must not block; blocking work goes to the worker pool (core::OffIo).
class Server {
 public:
  // Binds and listens on host:port ("" = every interface, IPv6 and IPv4). The listener stays
  // open, so the port is ours until Serve.
  static Result<std::unique_ptr<Server>> Listen(const std::string& host, uint16_t port);
  ~Server();

  uint16_t port() const;
  // Starts accepting on threads of its own. on_fatal runs once when accepting stops for good.
  void Serve(core::HttpHandler handler, std::function<void(const Error&)> on_fatal);
  void Stop();

 private:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vidaro::api

#endif  // VIDARO_MODULES_API_SERVER_H_
