// The HTTP and TCP sources and the route "api/stream", which pushes a stream in a request body.
#ifndef VIDARO_MODULES_HTTP_HTTP_H_
#define VIDARO_MODULES_HTTP_HTTP_H_

namespace vidaro::core {
class Registry;
}

// The HTTP and TCP sources ("http", "https", "httpx", "tcp") and the route "api/stream",
// through which a client pushes a stream into an existing one in its request body.
namespace vidaro::http {

void Init(core::Registry& registry);

}  // namespace vidaro::http

#endif  // VIDARO_MODULES_HTTP_HTTP_H_
