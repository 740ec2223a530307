// The "VIDARO" object: starts the relay and adds or removes the "Quvo" stream through its API.
#include "relay/vidaro.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "relay/core/json_text.h"
#include "relay/core/net.h"
#include "relay/pkg/tcp/do.h"
#include "relay/modules/api/api.h"
#include "relay/modules/streams/secret.h"
#include "relay/pkg/shell/command.h"
#include "relay/relay.h"

namespace vidaro {
namespace {

using tiltara::app::Log;

constexpr const char* kVersion = "1.9.9";
// StartStream registers the source under this name and StopStream deletes by it, so both must use
// the same one. It goes into the query unescaped and therefore has to stay free of reserved
// characters.
constexpr const char* kStreamName = "Quvo";
constexpr auto kCreateTimeout = std::chrono::seconds(30);
constexpr auto kDeleteTimeout = std::chrono::seconds(15);

// A failed connection, a failed body read or an oversized body sets `error`. An HTTP failure such
// as 404 leaves it empty and shows only in `status`, so callers check both, `error` first.
struct Answer {
  std::string error;  // not empty: no answer
  unsigned status = 0;
  std::string reason;
  std::string body;
};

// One request to the relay's own API on the loopback host.
Result<tcp::HttpRequest> MakeRequest(const char* method, const std::string& listen_addr,
                                     const std::string& target, std::string body,
                                     std::chrono::seconds timeout) {
  // ":8080" gives "8080". For an empty address rfind returns npos, npos + 1 wraps to 0 and the
  // port comes out empty, which Send turns into an error before dialling.
  const std::string port = listen_addr.substr(listen_addr.rfind(':') + 1);
  auto url = tcp::ParseUrl("http://localhost:" + port + target);
  if (!url) return url.error();
  tcp::HttpRequest req;
  req.method = method;
  req.url = std::move(*url);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("User-Agent", std::string("vidaro/") + kVersion);
  req.body = std::move(body);
  req.timeout = req.read_timeout = timeout;
  return req;
}

// Sends through the relay's shared HTTP client; runs on the calling thread (a bound call's
// own).
Answer Send(tcp::HttpRequest req) {
  constexpr size_t kAnswerLimit = 1024 * 1024;
  Answer out;
  // The API has not started: nothing listens for us, and no other port is to be tried.
  if (req.url.Port().empty()) {
    out.error = "dial tcp: address " + req.url.Hostname() + ": missing port in address";
    return out;
  }
  auto res = tcp::DoBlocking(std::move(req));
  if (!res) {
    out.error = res.error().text();
    return out;
  }
  out.status = static_cast<unsigned>(res->status_code);
  // The status text holds code and reason: "404 Not Found" leaves "Not Found". Without a blank the
  // reason stays empty.
  const size_t blank = res->status.find(' ');
  if (blank != std::string::npos) out.reason = res->status.substr(blank + 1);
  if (res->body) {
    uint8_t buf[16 * 1024];
    for (;;) {
      auto r = res->body->Read(buf);
      // Appended before the status is looked at, because a read may deliver its last bytes
      // together with the end of the body.
      out.body.append(reinterpret_cast<const char*>(buf), r.n);
      if (!r.status.ok()) {
        if (!core::IsEof(r.status)) out.error = r.status.error().text();
        break;
      }
      // Tested after the append, so the body can pass the limit by at most one 16 KiB buffer
      // before reading stops; exactly 1 MiB is still accepted.
      if (out.body.size() > kAnswerLimit) {
        out.error = "answer larger than " + std::to_string(kAnswerLimit) + " bytes";
        break;
      }
    }
    (void)res->body->Close();
  }
  return out;
}

// The page hands the source already percent-encoded; anything that could still end the query
// value or the request line (a raw "&", "#", blank or control character) is encoded here, so a
// source can never add parameters or headers to the request.
std::string QueryValue(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // "%" is among the kept characters, so escapes already in the source are not encoded twice:
    // "%20" stays "%20", while a raw blank becomes "%20" and "&" becomes "%26".
    if (std::isalnum(c) ||
        std::string_view("-._~%!$'()*+,;=:@/?").find(c) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      // Room for "%", two hex digits and the closing NUL; an unsigned char never needs more than
      // two digits.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Formats twice: the first pass only measures, the second writes into a string of that length,
// with the NUL landing on the string's own terminator. The arguments go straight to snprintf, so
// strings must be passed as c_str(). A formatting error gives an empty string.
std::string Format(const char* fmt, auto... args) {
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(n > 0 ? n : 0, '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

// The switches after the program name, as the process was started with them.
std::vector<std::string> ProcessArgs() {
  std::vector<std::string> args;
  // Linux lists the arguments here with a NUL after each, so splitting on NUL keeps blanks inside
  // an argument and empty arguments intact.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  // The first entry is the program name. The list is empty if the file could not be read, and
  // erasing from it would be undefined.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::mutex stop_mu;
std::function<void()> stop_hook;  // under stop_mu

}  // namespace

std::string APIListenAddr() { return api::ListenAddr(); }

void StartRelay(const std::vector<std::string>& args) { Start(kVersion, args); }

// Replaces any earlier hook. InitRTC reads it only after its wait ends, so a hook set while the
// relay is already running still takes effect.
void OnStopSignal(std::function<void()> hook) {
  std::lock_guard lock(stop_mu);
  stop_hook = std::move(hook);
}

void InitRTC() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;  // a reloaded page: the relay already runs
  StartRelay(ProcessArgs());
  // Blocks this thread until the signal, so the page's promise for the first InitRTC call stays
  // pending that long; Bridge gives each call its own thread for this reason.
  shell::RunUntilSignal();
  std::function<void()> hook;
  {
    // Copies the hook under the lock and calls it after release, so a hook that itself calls
    // OnStopSignal does not deadlock on the mutex.
    std::lock_guard lock(stop_mu);
    hook = stop_hook;
  }
  if (hook) hook();
}

void StartStream(const std::string& source) {
  // The masked copy is for the log alone; the request below carries the source unmasked.
  std::string shown = streams::MaskCredentials(source);
  Log("[VIDARO] 开始启动流，URL: " + shown);
  if (source.empty()) Log("[VIDARO] 错误：流URL为空");
  std::string addr = APIListenAddr();
  std::string target =
      std::string("/api/streams?src=") + QueryValue(source) + "&name=" + kStreamName;
  // The inner braces make a list, so the body is an object whose "Quvo" key holds an array with
  // the one source. JSON takes the source as given, while the query above needs it through
  // QueryValue.
  std::string body = core::JsonText(nlohmann::json{{kStreamName, {source}}});
  Log("[VIDARO] 请求体JSON: " + streams::MaskCredentials(body));
  auto req = MakeRequest("PUT", addr, target, std::move(body), kCreateTimeout);
  if (!req) {
    Log("[VIDARO] 创建HTTP请求失败: " + req.error().text());
    return;
  }
  Log("[VIDARO] 发送PUT请求到vidaro API");
  Answer a = Send(std::move(*req));
  // Checked before the status, since Send may have filled in a status already when reading the
  // body fails.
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
  auto req = MakeRequest("DELETE", addr, target, "", kDeleteTimeout);
  if (!req) {
    Log("[VIDARO] 创建DELETE请求失败: " + req.error().text());
    return;
  }
  Log("[VIDARO] 发送DELETE请求到vidaro API");
  Answer a = Send(std::move(*req));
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
      // The temporary string behind c_str() lives until the whole Log call ends, so Format can
      // still read it. It rejoins code and reason, as in "500 Internal Server Error".
      Log(Format("vidaro API错误: %s - %s", (std::to_string(a.status) + " " + a.reason).c_str(),
                 a.body.c_str()));
    }
  }
  Log(Format("[VIDARO] 流删除成功: 状态码=%u, 响应=%s", a.status, a.body.c_str()));
}

// The method names are what the page calls, so renaming one breaks the page. StartStream and
// StopStream return null whatever happened; their failures reach only the log, not the promise.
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
         // A missing or non-string first argument leaves the source empty instead of throwing from
         // the JSON conversion.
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
