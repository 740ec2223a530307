// The API module: the port probe, the router with its access check, JSON answers and the own
// routes.
#include "relay/modules/api/api.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "app/log.h"
#include "common/embedded.h"
#include "relay/core/json_text.h"
#include "relay/core/registry.h"
#include "relay/modules/api/access.h"
#include "relay/modules/api/server.h"
#include "relay/modules/app/app.h"

namespace vidaro::www {
// Binds the API's port, routes each request and answers with JSON, the memory log or the embedded
// pages. Init comes first: Probe finds a port and keeps its socket, then the routes are
// registered. Serve seals the registry, publishes it in the state behind S() and starts the server
// with Route as its handler. From there a request passes the access check, the route lookup and
// the body limit before its own handler runs. Handlers write into the ResponseWriter they are
// given, and JSON answers pass through Marshal first.
std::span<const tiltara::EmbeddedFile> Files();
}

namespace vidaro::api {

namespace {

namespace asio = boost::asio;

using tiltara::app::Log;

// The module's shared state, without a lock: SetListen, Init and Serve fill it before the server
// starts, and the handlers here assign nothing in it.
struct State {
  std::string listen = ":1984";
  std::string listen_in_use;  // written during start-up only
  AccessSettings access;
  // Null when no port could be bound; Serve then reports the failure and returns.
  std::unique_ptr<Server> server;
  // Not owned: the registry passed to Serve must outlive the serving. While this is null, Route
  // answers 404.
  const core::Registry* routes = nullptr;  // set once, before serving
  app::Logger log;
};

State& S() {
  static State* s = new State();  // serving threads use it until the process ends
  return *s;
}

std::string Escape(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

template <class J>
std::string Marshal(const J& value, int indent) {
  return Escape(core::JsonText(value, indent)) + "\n";
}

// Strict decimal, as the exit code must be.
bool ParseInt(std::string_view s, long long& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up: "80x" leaves 80 in out but returns false, so callers may use
  // out only after true.
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// "host:port" split as the probe needs it; false when it cannot be split.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  // The last colon divides: ":1984" gives an empty host and "1984", and "[::1]:80" gives "::1" and
  // "80". A bare "::1" leaves ":" as its host and is refused as ambiguous.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;
  }
  return true;
}

// Tries up to 100 ports from the configured one and keeps the first that binds. It must run before
// anything reads listen_in_use or the server's port.
void Probe() {
  std::string host, port_text;
  long long start = 1984;
  if (SplitHostPort(S().listen, host, port_text)) {
    // Resets start even after a failed parse, because ParseInt may have stored part of a number,
    // as 80 from "80x".
    if (!ParseInt(port_text, start) || start < 0 || start > 65535) start = 1984;
  }
  long long port = start;
  for (int i = 0; i < 100; i++) {
    auto server = Server::Listen(host, static_cast<uint16_t>(port));
    if (server) {
      if (port == start) {
        Log("端口 " + std::to_string(port) + " 可用，将使用此端口");
      } else {
        Log("端口 " + std::to_string(start) + " 不可用，已自动切换到端口 " + std::to_string(port));
      }
      // Kept open: the port reported is the port served.
      S().server = std::move(server.value());
      const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
      // Asks the socket for its port instead of using the loop's number: with a configured port 0
      // the system picks one. The brackets put back around an IPv6 host let SplitHostPort read
      // this address again in Init.
      S().listen_in_use = h + ":" + std::to_string(S().server->port());
      return;
    }
    Log("端口 " + std::to_string(port) + " 不可用: " + server.error().text() + "，尝试下一个端口");
    // Wraps past the top to 1024, below which ports are usually privileged. From 65500 the probe
    // covers 65500 to 65535 (36 ports), then 1024 to 1087 (64 ports).
    port = port >= 65535 ? 1024 : port + 1;
  }
  Log("警告：在尝试 100 个端口后未找到可用端口，将使用原始地址");
  // The empty address makes the split in Init fail, so the access settings get no port from there.
  S().listen_in_use.clear();
}

const char* ContentType(std::string_view path) {
  auto dot = path.rfind('.');
  // The extension runs from the last dot in the whole path and is compared with its case: "/a.b/c"
  // yields ".b/c" and "/X.PNG" yields ".PNG", and both fall through to plain text.
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot);
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".wasm") return "application/wasm";
  return "text/plain; charset=utf-8";
}

// Escapes both quote signs too, because the listing puts names inside an href attribute as well as
// in the link text.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The built-in pages: a file by its path; a folder, or its "index.html", by a listing (no page
// is an index page).
asio::awaitable<void> ServeStatic(core::Request r, core::ResponseWriter& w) {
  const auto files = www::Files();
  std::string path = r.path.empty() ? "/" : r.path;
  constexpr std::string_view kIndex = "/index.html";
  if (path.ends_with(kIndex) && !tiltara::FindEmbedded(files, path)) {
    // Keeps the slash of the suffix, so the path becomes a folder: "/docs/index.html" has 16
    // characters, 16 - 11 + 1 = 6, which leaves "/docs/". An embedded index file is served as a
    // file instead.
    path.resize(path.size() - kIndex.size() + 1);
  }
  if (path.back() != '/') {
    if (const auto* f = tiltara::FindEmbedded(files, path)) {
      w.Header().Set("Content-Type", ContentType(path));
      w.Write(f->data);
      co_return;
    }
    core::HttpError(w, "404 page not found", 404);
    co_return;
  }
  std::string list = "<pre>\n";
  std::vector<std::string> seen;
  for (const auto& f : files) {
    if (f.path.substr(0, path.size()) != path) continue;
    std::string rest(f.path.substr(path.size()));
    // Cuts deeper paths to their first folder, and the seen list then drops repeats: under "/",
    // the files "/js/a.js" and "/js/b.js" give a single "js/" entry.
    if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash + 1);
    if (std::find(seen.begin(), seen.end(), rest) != seen.end()) continue;
    seen.push_back(rest);
    list += "<a href=\"" + HtmlEscape(rest) + "\">" + HtmlEscape(rest) + "</a>\n";
  }
  // Folders exist only through the files below them, so an unmatched prefix is a 404. The root is
  // excepted and yields a listing even when empty.
  if (seen.empty() && path != "/") {
    core::HttpError(w, "404 page not found", 404);
    co_return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(list + "</pre>\n");
}

asio::awaitable<void> ApiHandler(core::Request r, core::ResponseWriter& w) {
  Log("[API Handler] 收到API信息请求 - Host: " + r.header.Get("Host"));
  ResponseJSON(w, app::InfoWithHost(r.header.Get("Host")));
  Log("[API Handler] API信息响应完成");
  co_return;
}

// Accepts POST only, with a decimal "code" from 0 to 125. An empty or malformed code gets the same
// 400 as one out of range, and the process is left running.
asio::awaitable<void> ExitHandler(core::Request r, core::ResponseWriter& w) {
  Log("[Exit Handler] 收到退出请求 - 方法: " + r.method);
  if (r.method != "POST") {
    core::HttpError(w, "", 400);
    co_return;
  }
  const std::string s = r.QueryValue("code");
  long long code = -1;
  // The order matters: code is compared only once ParseInt has succeeded.
  if (!ParseInt(s, code) || code < 0 || code > 125) {
    Log("[Exit Handler] 退出码无效，范围应为[0,125]，实际: " + s);
    core::HttpError(w, "Code must be in the range [0, 125]", 400);
    co_return;
  }
  Log("[Exit Handler] 程序即将退出...");
  app::Exit(static_cast<int>(code));
  co_return;
}

// Looks up the path of the running executable, logs it and answers 200; a failed lookup gives 500
// with the system's error text.
asio::awaitable<void> RestartHandler(core::Request r, core::ResponseWriter& w) {
  Log("[Restart Handler] 收到重启请求 - 方法: " + r.method);
  if (r.method != "POST") {
    core::HttpError(w, "", 400);
    co_return;
  }
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) {
    const std::string err = std::string("readlink /proc/self/exe: ") + std::strerror(errno);
    Log("[Restart Handler] 获取可执行文件路径失败: " + err);
    core::HttpError(w, err, 500);
    co_return;
  }
  // readlink writes no terminating zero, so the string is built from the returned length.
  const std::string exe(buf, static_cast<size_t>(n));
  S().log.Debug().Msg("[api] restart " + exe);
  // Replacing the running process is not offered; the relay carries on.
  Log("[Restart Handler] 可执行文件路径: " + exe);
  w.WriteHeader(200);
  co_return;
}

// GET and HEAD return the memory log, DELETE empties it, and other methods get 400. The log text
// goes into the response's buffer and leaves only after this handler returns.
asio::awaitable<void> LogHandler(core::Request r, core::ResponseWriter& w) {
  if (IsGet(r)) {
    w.Header().Set("Content-Type", "application/jsonlines");
    auto res = app::MemoryLog().WriteTo(w);
    if (!res.status.ok()) Log("[Log Handler] 日志写入失败: " + res.status.error().text());
  } else if (r.method == "DELETE") {
    app::MemoryLog().Reset();
    Log("[Log Handler] 内存日志已清空");
    Response(w, "OK", "text/plain");
  } else {
    Log("[Log Handler] 不支持的请求方法: " + r.method);
    core::HttpError(w, "Method not allowed", 400);
  }
  co_return;
}

// The shared router: the access check, then the route with its body limit.
asio::awaitable<void> Route(core::Request r, core::ResponseWriter& w) {
  // Access is decided before the lookup, so a refused client gets 401 or 403 for unknown paths too
  // and cannot tell which routes exist.
  switch (CheckAccess(r, S().access)) {
    case Verdict::kUnauthorized:
      w.Header().Set("Www-Authenticate", "Basic realm=\"vidaro\"");
      core::HttpError(w, "Unauthorized", 401);
      co_return;
    case Verdict::kForbidden:
      core::HttpError(w, "Forbidden", 403);
      co_return;
    case Verdict::kServe: break;
  }
  const core::Registry::Route* route = S().routes ? S().routes->FindRoute(r.path) : nullptr;
  if (!route) {
    core::HttpError(w, "404 page not found", 404);
    co_return;
  }
  // Must come before the request is moved into the handler, since the handler may start reading
  // the body at once. It replaces the body reader's default limit with the route's own.
  if (r.body) r.body->SetLimit(route->body_limit);
  co_await route->handler(std::move(r), w);
}

}  // namespace

void SetListen(std::string addr) { S().listen = std::move(addr); }

std::string ListenAddr() { return S().listen_in_use; }

std::string MarshalJSON(const nlohmann::json& value, int indent) { return Marshal(value, indent); }
// A separate overload because ordered_json keeps the order of insertion, while json sorts its
// keys; converting one to the other would change the served text.
std::string MarshalJSON(const nlohmann::ordered_json& value, int indent) {
  return Marshal(value, indent);
}

void ResponseJSON(core::ResponseWriter& w, const nlohmann::json& value) {
  Response(w, MarshalJSON(value), "application/json");
}
void ResponseJSON(core::ResponseWriter& w, const nlohmann::ordered_json& value) {
  Response(w, MarshalJSON(value), "application/json");
}
void ResponsePrettyJSON(core::ResponseWriter& w, const nlohmann::json& value) {
  Response(w, MarshalJSON(value, 2), "application/json");
}
void ResponsePrettyJSON(core::ResponseWriter& w, const nlohmann::ordered_json& value) {
  Response(w, MarshalJSON(value, 2), "application/json");
}

// Sets no status: the first write makes it 200 unless the handler has already chosen one with
// WriteHeader.
void Response(core::ResponseWriter& w, std::string_view body, std::string_view content_type) {
  w.Header().Set("Content-Type", std::string(content_type));
  w.Write(body);
}

// Registers under the form RoutePath gives the path, which may differ from the one passed in; both
// are logged. Call it before Serve, which seals the registry.
void HandleFunc(core::Registry& registry, std::string path, core::HttpHandler handler,
                size_t body_limit) {
  Log("[API] 开始注册HTTP处理路径，原始模式: '" + path + "'");
  const std::string final_path = core::Registry::RoutePath(path);
  if (final_path != path) Log("[API] 路径格式调整: '" + path + "' -> '" + final_path + "'");
  Log("[API] 注册最终路径: '" + final_path + "'");
  Log("[API] 正在注册处理器到路径: " + final_path);
  registry.HandleFunc(final_path, std::move(handler), body_limit);
  S().log.Trace().Str("path", final_path).Msg("[api] register path");
  Log("[API] 路径注册完成: " + final_path);
}

void Init(core::Registry& registry) {
  Log("正在加载API配置...");
  Probe();
  std::string host, port;
  if (SplitHostPort(S().listen_in_use, host, port)) {
    Log("信息: api服务将使用端口 " + port + " 进行监听");
    S().access.port = S().server ? S().server->port() : 0;
  } else {
    Log("警告: 解析监听地址 '" + S().listen_in_use + "' 时出错: missing port in address");
  }
  // The logger has to be in place before the first HandleFunc below, which writes a trace line
  // through it.
  S().log = app::GetLogger("api");
  Log("API配置加载完成: listen=" + S().listen_in_use + ", base_path=");
  HandleFunc(registry, "", ServeStatic);
  HandleFunc(registry, "api", ApiHandler);
  HandleFunc(registry, "api/exit", ExitHandler);
  HandleFunc(registry, "api/restart", RestartHandler);
  HandleFunc(registry, "api/log", LogHandler);
}

void Serve(core::Registry& registry) {
  registry.Seal();
  const std::string addr = S().listen_in_use;
  Log("[api] 尝试启动服务监听 (网络: tcp, 地址: " + addr + ")");
  // A failed probe shows up here: the error is logged and the function returns without accepting
  // anything, leaving the process running.
  if (!S().server) {
    const std::string err = "listen tcp " + S().listen + ": no free port";
    Log("[api] 监听失败 (地址: " + addr + ", 网络: tcp): " + err);
    S().log.Error().Str("error", err).Msg("[api] listen");
    return;
  }
  Log("[INFO] [api] 监听成功启动 - 地址: " + addr + ", 网络: tcp");
  S().log.Info().Str("addr", addr).Msg("[api] listen");
  Log("[INFO] [api] HTTP服务器配置完成，开始接受连接...");
  // Set before the server starts, because a request may arrive at once and Route would answer it
  // with 404 while this is null.
  S().routes = &registry;
  // The callback runs when accepting fails with an error that is not transient; the accept loop
  // ends after it.
  S().server->Serve(Route, [](const Error& e) {
    Log("[ERROR] [api] 服务异常终止: " + e.text());
    S().log.Fatal().Str("error", e.text()).Msg("[api] serve");
  });
}

}  // namespace vidaro::api
