// The stream registry: named streams, lookup and creation, the source schemes and redirects,
// the option parser and the lookup log line.
#include "relay/modules/streams/streams.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "app/log.h"
#include "relay/core/registry.h"
#include "relay/modules/app/app.h"
#include "relay/modules/streams/internal.h"
#include "relay/modules/streams/secret.h"

namespace vidaro::streams {

// Keeps the process-wide map from name to Stream and turns source texts into producers. Init has
// to run before a source is dialed: it stores the registry that GetProducer reads, and until then
// a source ends as an unsupported scheme. New checks its sources with Validate, builds the stream
// through NewStream and swaps it into the map. Get, GetOrPatch and All hand out shared pointers,
// so a stream taken from the map outlives a later Delete or replacement. The map's mutex covers
// work on the map; stopping dials and calling source handlers happen without it.
void RegisterRoutes(core::Registry& registry);  // routes.cpp

namespace {

using tiltara::app::Log;

// Hops 0 to 10 make eleven lookups, so a source may be redirected ten times and still reach its
// handler on the last one.
constexpr int kMaxRedirects = 10;  // a redirect loop ends as an unsupported scheme
// A lookup's log line names the first few streams and counts the rest: with thousands of
// streams, the whole registry on every lookup filled the log faster than it rotates.
constexpr size_t kLoggedNames = 8;
constexpr size_t kLoggedNameBytes = 64;  // of each name in the line, the one looked up too

struct Module {
  // Guards `streams` alone. The publish handlers have a mutex of their own, and `registry` is
  // atomic so that GetProducer can read it without a lock.
  std::mutex mu;  // streams
  std::map<std::string, std::shared_ptr<Stream>> streams;
  std::mutex consumers_mu;
  // Publish schemes: no module of this program offers one, so every publish is refused.
  std::map<std::string, ConsumerHandler> consumer_handlers;
  std::atomic<core::Registry*> registry{nullptr};
};

// Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
// static objects are set up.
Module& M() {
  static Module m;
  return m;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The name as the log line shows it: cut after kLoggedNameBytes, never inside a character.
std::string LoggedName(std::string_view name) {
  if (name.size() <= kLoggedNameBytes) return std::string(name);
  // With 24 three-byte characters (72 bytes), byte 64 lies inside the character that starts at 63,
  // so the cut moves back to 63 and 21 whole characters remain.
  size_t cut = kLoggedNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "...";
}

// Text before the first colon, or empty when there is no colon or nothing in front of it; callers
// treat empty as no scheme.
std::string Scheme(std::string_view source) {
  size_t i = source.find(':');
  return i == std::string_view::npos || i == 0 ? std::string() : std::string(source.substr(0, i));
}

}  // namespace

const app::Logger& Events() {
  static const app::Logger logger = app::GetLogger("streams");
  return logger;
}

std::string TypeName(const void*, const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  // The demangled name comes from malloc and is released here, after `out` has copied it; when
  // demangling fails the pointer is null, which free accepts.
  std::free(name);
  return out;
}

void Init(core::Registry& registry) {
  Log("开始初始化流服务（动态模式）");
  (void)Events();
  {
    std::lock_guard lock(M().mu);
    M().streams.clear();
  }
  // A plain pointer is kept, so the registry must outlive the lookups. It is set before the routes
  // exist, so a request through them already finds it.
  M().registry = &registry;
  Log("流映射初始化完成，当前流数量: 0");
  RegisterRoutes(registry);
  Log("流API接口已注册");
  Log("流服务初始化完成（动态模式）");
}

std::shared_ptr<Stream> Get(const std::string& name) {
  std::shared_ptr<Stream> found;
  std::string names;
  {
    std::lock_guard lock(M().mu);
    const auto& streams = M().streams;
    size_t listed = 0;
    for (auto it = streams.begin(); it != streams.end() && listed < kLoggedNames; ++it, ++listed) {
      names += (names.empty() ? "" : " ") + LoggedName(it->first);
    }
    // With ten streams the loop lists eight names and this adds " ... 10 streams", the full count
    // and not the remainder.
    if (streams.size() > listed) names += " ... " + std::to_string(streams.size()) + " streams";
    if (auto it = streams.find(name); it != streams.end()) found = it->second;
  }
  Log("map[" + names + "] 我正在获取流 " + LoggedName(name));
  return found;
}

std::shared_ptr<Stream> New(const std::string& name, const std::vector<std::string>& sources) {
  Log("开始创建流: " + name);
  // One refused source refuses the whole stream, and a stream already held under the name stays as
  // it was.
  for (const auto& s : sources) {
    if (!Validate(s).ok()) {
      Log("创建流失败: 源验证错误 " + name);
      return nullptr;
    }
  }
  auto stream = NewStream(nlohmann::json(sources));
  std::shared_ptr<Stream> old;
  {
    std::lock_guard lock(M().mu);
    // operator[] makes an empty slot for a new name, so `old` is null then and there are no dials
    // to close.
    auto& slot = M().streams[name];
    old = std::exchange(slot, stream);  // a replaced stream lives on for its consumers
  }
  // ...but what it is still dialing is for an address nobody wants any more.
  if (old) old->CloseDials();
  Log("成功创建流: " + name);
  return stream;
}

std::shared_ptr<Stream> NewStream(const nlohmann::json& value) {
  Log("正在执行该函数5: %w");
  if (value.is_string()) {
    Log("1111: %w");
    return std::make_shared<Stream>(std::vector<std::string>{value.get<std::string>()});
  }
  if (value.is_array()) {
    bool texts =
        std::all_of(value.begin(), value.end(), [](const auto& v) { return v.is_string(); });
    Log(texts ? "2222: %w" : "3333: %w");
    std::vector<std::string> sources;
    for (const auto& v : value) {
      if (v.is_string()) {
        sources.push_back(v.get<std::string>());
      } else {
        Events().Error().Msg("[stream] NewStream: Expected string, got " + v.dump());
      }
    }
    return std::make_shared<Stream>(sources);
  }
  if (value.is_object()) {
    Log("4444: %w");
    // The "url" value goes through the same cases again, so it may be a text or a list; a missing
    // "url" becomes null and gives a stream without producers.
    return NewStream(value.value("url", nlohmann::json()));
  }
  if (value.is_null()) {
    Log("5555: %w");
    return std::make_shared<Stream>(std::vector<std::string>{});
  }
  Log("6666: %w");
  return std::make_shared<Stream>(std::vector<std::string>{});
}

void Delete(const std::string& name) {
  std::shared_ptr<Stream> gone;
  {
    std::lock_guard lock(M().mu);
    auto it = M().streams.find(name);
    if (it == M().streams.end()) return;
    // Moved out of the map first, so that CloseDials runs, and the stream perhaps ends, after the
    // map's mutex is released.
    gone = std::move(it->second);
    M().streams.erase(it);
  }
  gone->CloseDials();  // a dial under way must not outlive the stream
}

std::map<std::string, std::shared_ptr<Stream>> All() {
  std::lock_guard lock(M().mu);
  // Returns a copy: RegistryJSON can walk it and call into each stream without holding the map's
  // mutex.
  return M().streams;
}

Status Validate(const std::string& source) {
  // White space is the one thing checked; an empty text passes, and the scheme is not looked at
  // until GetProducer.
  if (std::any_of(source.begin(), source.end(), IsBlank)) {
    Log("验证失败: 无效的动态源格式 " + MaskCredentials(source));
    return Error("streams: invalid dynamic source");
  }
  Log("验证成功: 源格式有效 " + MaskCredentials(source));
  return {};
}

std::shared_ptr<Stream> GetOrPatch(const core::Query& query) {
  auto it = query.find("src");
  if (it == query.end() || it->second.empty() || it->second.front().empty()) return nullptr;
  std::lock_guard lock(M().mu);
  auto s = M().streams.find(it->second.front());
  return s == M().streams.end() ? nullptr : s->second;
}

core::Query ParseQuery(std::string_view source) {
  core::Query q;
  if (source.empty()) return q;
  size_t start = 0;
  for (;;) {
    size_t end = source.find('#', start);
    std::string_view piece =
        source.substr(start, end == std::string_view::npos ? end : end - start);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      q[std::string(piece.substr(0, eq))].emplace_back(piece.substr(eq + 1));
    } else {
      q[std::string(piece)].emplace_back();
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return q;
}

Result<std::shared_ptr<core::Producer>> GetProducer(const std::string& source) {
  core::Registry* registry = M().registry.load();
  std::string current = source;
  for (int hop = 0; registry && hop <= kMaxRedirects; ++hop) {
    std::string scheme = Scheme(current);
    if (scheme.empty()) break;
    if (const auto* redirect = registry->FindRedirect(scheme)) {
      auto next = (*redirect)(current);
      if (!next.ok()) return next.error();
      // An empty text from a redirect means it has nothing to change, and the scheme's own handler
      // gets the source.
      if (!next.value().empty()) {
        current = std::move(next).value();
        continue;
      }
    }
    if (const auto* handler = registry->FindScheme(scheme)) return (*handler)(current);
    break;
  }
  return Error("streams: unsupported scheme: " + MaskCredentials(current));
}

Result<std::pair<std::shared_ptr<core::Consumer>, RunFunc>> GetConsumer(const std::string& text) {
  ConsumerHandler handler;
  if (std::string scheme = Scheme(text); !scheme.empty()) {
    std::lock_guard lock(M().consumers_mu);
    if (auto it = M().consumer_handlers.find(scheme); it != M().consumer_handlers.end()) {
      // Copied so that the handler runs after the mutex is released.
      handler = it->second;
    }
  }
  if (!handler) return Error("streams: unsupported scheme: " + MaskCredentials(text));
  return handler(text);
}

nlohmann::ordered_json RegistryJSON() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [name, stream] : All()) j[name] = stream->ToJSON();
  return j;
}

}  // namespace vidaro::streams
