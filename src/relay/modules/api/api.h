// The API module: the HTTP server on port 1984 (or the next free one), its router and JSON answers.
#ifndef VIDARO_MODULES_API_API_H_
#define VIDARO_MODULES_API_API_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "relay/core/http.h"

namespace vidaro::core {
class Registry;
}

// The API module: the HTTP server on port 1984 (or the next free one), the shared router with
// its access check, and the routes "api", "api/exit", "api/restart", "api/log" and "/".
namespace vidaro::api {

// The configured listen address (":1984"); only test hosts change it, before Init.
void SetListen(std::string addr);

// Probes and keeps the port, registers the module's routes. Accepts nothing yet.
void Init(core::Registry& registry);
// Ends registration and starts accepting; call after every module's Init.
void Serve(core::Registry& registry);
// ":<port>" of the port served; "" before Init or when no port could be bound.
std::string ListenAddr();

// Registers a route, with the module's text-log lines.
void HandleFunc(core::Registry& registry, std::string path, core::HttpHandler handler,
                size_t body_limit = 16 * 1024 * 1024);

// GET, or HEAD: the server answers HEAD with GET's status and headers and drops the body, so
// a route that reads GET reads HEAD alike (unless it answers HEAD on its own, say without
// dialling a source).
inline bool IsGet(const core::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// The JSON text as served: a newline after it, <, > and & escaped. indent < 0: compact.
std::string MarshalJSON(const nlohmann::json& value, int indent = -1);
std::string MarshalJSON(const nlohmann::ordered_json& value, int indent = -1);
void ResponseJSON(core::ResponseWriter& w, const nlohmann::json& value);
void ResponseJSON(core::ResponseWriter& w, const nlohmann::ordered_json& value);
void ResponsePrettyJSON(core::ResponseWriter& w, const nlohmann::json& value);
void ResponsePrettyJSON(core::ResponseWriter& w, const nlohmann::ordered_json& value);
void Response(core::ResponseWriter& w, std::string_view body, std::string_view content_type);

}  // namespace vidaro::api

#endif  // VIDARO_MODULES_API_API_H_
