#include "relay/vidaro.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "relay/modules/api/api.h"
#include "relay/modules/streams/secret.h"
#include "relay/relay.h"

namespace vidaro {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using tiltara::app::Log;

constexpr const char* kVersion = "1.9.9";
constexpr const char* kStreamName = "Quvo";
constexpr auto kCreateTimeout = std::chrono::seconds(30);
constexpr auto kDeleteTimeout = std::chrono::seconds(15);
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Answer {
  std::string error;  // not empty: no answer
  unsigned status = 0;
  std::string reason;
  std::string body;
};

asio::awaitable<Answer> Exchange(http::verb verb, std::string port, std::string target,
                                 std::string body, std::chrono::seconds timeout) {
  Answer out;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve("localhost", port, kTuple);
  if (rec) {
    out.error = rec.message();
    co_return out;
  }
  beast::tcp_stream stream(ex);
  stream.expires_after(timeout);  // one deadline for the whole exchange
  if (auto [ec, ep] = co_await stream.async_connect(endpoints, kTuple); ec) {
    out.error = ec.message();
    co_return out;
  }
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, "localhost:" + port);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::user_agent, std::string("vidaro/") + kVersion);
  if (!body.empty()) req.body() = std::move(body);
  req.prepare_payload();
  if (auto [ec, n] = co_await http::async_write(stream, req, kTuple); ec) {
    out.error = ec.message();
    co_return out;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple); ec) {
    out.error = ec.message();
    co_return out;
  }
  out.status = parser.get().result_int();
  out.reason = std::string(parser.get().reason());
  out.body = parser.get().body();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return out;
}

// One request to the relay's own API on the loopback host; runs on the calling thread.
Answer Do(http::verb verb, const std::string& listen_addr, const std::string& target,
          std::string body, std::chrono::seconds timeout) {
  std::string port = listen_addr.substr(listen_addr.rfind(':') + 1);
  asio::io_context ioc;
  Answer out;
  out.error = "no answer";
  asio::co_spawn(ioc, Exchange(verb, port, target, std::move(body), timeout),
                 [&out](std::exception_ptr e, Answer a) {
                   if (e) {
                     out.error = "request failed";
                   } else {
                     out = std::move(a);
                   }
                 });
  ioc.run();
  return out;
}

// The page hands the source already percent-encoded; anything that could still end the query
// value or the request line (a raw "&", "#", blank or control character) is encoded here, so a
// source can never add parameters or headers to the request.
std::string QueryValue(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) ||
        std::string_view("-._~%!$'()*+,;=:@/?").find(c) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string Format(const char* fmt, auto... args) {
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(n > 0 ? n : 0, '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

// The switches after the program name, as the process was started with them.
std::vector<std::string> ProcessArgs() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

bool ListenAddrKnown(const std::string& addr) {
  if (!addr.empty()) return true;
  Log("[VIDARO] API监听地址为空，未发送请求");
  return false;
}

}  // namespace

std::string APIListenAddr() { return api::ListenAddr(); }

void StartRelay(const std::vector<std::string>& args) { Start(kVersion, args); }

void InitRTC() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;  // a reloaded page: the relay already runs
  StartRelay(ProcessArgs());
  // The relay runs until the process ends; this call, like the page expects, never answers.
  static std::mutex mu;
  static std::condition_variable cv;
  std::unique_lock lock(mu);
  cv.wait(lock, [] { return false; });
}

void StartStream(const std::string& source) {
  std::string shown = streams::MaskCredentials(source);
  Log("[VIDARO] 开始启动流，URL: " + shown);
  if (source.empty()) Log("[VIDARO] 错误：流URL为空");
  std::string addr = APIListenAddr();
  if (!ListenAddrKnown(addr)) return;
  std::string target =
      std::string("/api/streams?src=") + QueryValue(source) + "&name=" + kStreamName;
  std::string body = nlohmann::json{{kStreamName, {source}}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  Log("[VIDARO] 请求体JSON: " + streams::MaskCredentials(body));
  Log("[VIDARO] 发送PUT请求到vidaro API");
  Answer a = Do(http::verb::put, addr, target, std::move(body), kCreateTimeout);
  if (!a.error.empty()) {
    Log("[VIDARO] HTTP请求执行失败: " + a.error);
    return;
  }
  Log(Format("[VIDARO] API响应: 状态码=%u, 响应体=%s", a.status, a.body.c_str()));
  if (a.status >= 400) Log(Format("[VIDARO] API错误响应: 状态码=%u", a.status));
  Log(Format("[VIDARO] 流 '%s' 添加成功", kStreamName));
}

void StopStream() {
  Log(std::string("[VIDARO] 开始停止流，流名称: ") + kStreamName);
  std::string addr = APIListenAddr();
  std::string target = std::string("/api/streams?src=") + kStreamName;
  Log("[VIDARO] 构建删除API请求URL: http://localhost" + addr + target);
  if (!ListenAddrKnown(addr)) return;
  Log("[VIDARO] 发送DELETE请求到vidaro API");
  Answer a = Do(http::verb::delete_, addr, target, "", kDeleteTimeout);
  if (!a.error.empty()) {
    Log("[VIDARO] DELETE请求执行失败: " + a.error);
    return;
  }
  if (a.status >= 400) {
    Log(Format("[VIDARO] API删除错误: 状态码=%u, 响应体=%s", a.status, a.body.c_str()));
    if (a.status == 403) {
      Log(Format("权限不足，无法删除流: %s", kStreamName));
    } else if (a.status == 404) {
      Log(Format("流不存在: %s", kStreamName));
    } else {
      Log(Format("vidaro API错误: %s - %s", (std::to_string(a.status) + " " + a.reason).c_str(),
                 a.body.c_str()));
    }
  }
  Log(Format("[VIDARO] 流删除成功: 状态码=%u, 响应=%s", a.status, a.body.c_str()));
}

tiltara::shell::BoundObject BindVIDARO() {
  using nlohmann::json;
  tiltara::shell::BoundObject obj;
  obj.name = "VIDARO";
  obj.methods = {
      {"InitRTC",
       [](const json&) -> tiltara::Result<json> {
         InitRTC();
         return json();
       }},
      {"StartStream",
       [](const json& args) -> tiltara::Result<json> {
         std::string source;
         if (args.is_array() && !args.empty() && args[0].is_string()) source = args[0];
         StartStream(source);
         return json();
       }},
      {"StopStream",
       [](const json&) -> tiltara::Result<json> {
         StopStream();
         return json();
       }},
      {"GetAPIConfig",
       [](const json&) -> tiltara::Result<json> {
         return json{{"api_listen_addr", APIListenAddr()}};
       }},
  };
  return obj;
}

}  // namespace vidaro
