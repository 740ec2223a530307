// The routes "api/streams" (list, probe, create, play, publish, delete) and "api/streams.dot".
#include <nlohmann/json.hpp>

#include "relay/core/json_text.h"
#include "relay/core/net.h"
#include "relay/core/registry.h"
#include "relay/modules/api/api.h"
#include "relay/modules/streams/dot.h"
#include "relay/modules/streams/producer.h"
#include "relay/modules/streams/streams.h"
#include "relay/pkg/probe/probe.h"

namespace vidaro::streams {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;

void WriteJSON(core::ResponseWriter& w, const ordered_json& value, bool pretty = false) {
  if (pretty) {
    api::ResponsePrettyJSON(w, value);
  } else {
    api::ResponseJSON(w, value);
  }
}

bool HasMediaKeys(const core::Query& q) {
  return q.contains("video") || q.contains("audio") || q.contains("microphone");
}

// The answers the table gives with an empty body.
void Empty(core::ResponseWriter& w, int status) { w.WriteHeader(status); }

// Listing, creating and deleting: worked out off the I/O pool (a large registry takes a while).
void ServeStreamsBlocking(core::ResponseWriter& w, const core::Request& r) {
  const core::Query& q = r.query;
  std::string src = r.QueryValue("src");
  if (src.empty()) return WriteJSON(w, RegistryJSON());

  if (api::IsGet(r)) {
    auto stream = Get(src);
    if (!stream) return Empty(w, 404);
    return WriteJSON(w, stream->ToJSON(), true);  // a probe is served by ServeProbe
  }
  if (r.method == "PUT") {
    std::string name = r.QueryValue("name");
    if (name.empty()) name = src;
    auto it = q.find("src");
    const std::vector<std::string> sources =
        it == q.end() ? std::vector<std::string>{} : it->second;
    if (!New(name, sources)) {
      // New refuses what Validate refuses; the client is told why.
      std::string reason = "streams: invalid dynamic source";
      for (const auto& source : sources) {
        if (Status s = Validate(source); !s.ok()) {
          reason = s.error().text();
          break;
        }
      }
      return core::HttpError(w, reason, 400);
    }
    w.WriteHeader(200);
    return;
  }
  if (r.method == "PATCH") {
    if (r.QueryValue("name").empty()) return Empty(w, 400);
    w.WriteHeader(200);
    return;
  }
  if (r.method == "DELETE") {
    Delete(src);
    return core::HttpError(w, "config file disabled", 400);
  }
  w.WriteHeader(200);
}

// A probe attaches a consumer: the dial it may make is awaited, holding no worker.
asio::awaitable<void> ServeProbe(core::Request r, core::ResponseWriter& w) {
  auto stream = Get(r.QueryValue("src"));
  if (!stream) co_return Empty(w, 404);
  auto probe = probe::NewProbe(r.query);
  if (Status s = co_await stream->AddConsumerAsync(probe, w); !s.ok()) {
    co_return core::HttpError(w, s.error().text(), 500);
  }
  co_await core::OffIo([&] {
    ordered_json j = stream->ToJSON();
    stream->RemoveConsumer(probe);
    WriteJSON(w, j, true);
  });
}

// Playing and publishing dial a source, which may wait tens of seconds for a silent camera: the
// dial is the stream's own long job, awaited here holding no thread. It belongs to the stream,
// not to this request: a client that leaves meanwhile does not stop it.
asio::awaitable<void> ServePost(core::Request r, core::ResponseWriter& w) {
  const std::string src = r.QueryValue("src");
  const std::string dst = r.QueryValue("dst");
  if (dst.empty()) co_return Empty(w, 400);
  if (auto stream = Get(dst)) {
    if (Status s = Validate(src); !s.ok()) co_return core::HttpError(w, s.error().text(), 400);
    if (Status s = co_await stream->PlayAsync(src); !s.ok()) {
      co_return core::HttpError(w, s.error().text(), 500);
    }
    co_return co_await core::OffIo([&] { WriteJSON(w, stream->ToJSON()); });
  }
  auto stream = Get(src);
  if (!stream) co_return Empty(w, 404);
  if (Status s = Validate(dst); !s.ok()) co_return core::HttpError(w, s.error().text(), 400);
  if (Status s = co_await stream->PublishAsync(dst); !s.ok()) {
    co_return core::HttpError(w, s.error().text(), 500);
  }
  w.WriteHeader(200);
}

asio::awaitable<void> ServeStreams(core::Request r, core::ResponseWriter& w) {
  // HEAD is answered as GET is, without the body.
  if (api::IsGet(r) && !r.QueryValue("src").empty() && HasMediaKeys(r.query)) {
    co_return co_await ServeProbe(std::move(r), w);
  }
  if (r.method == "POST") co_return co_await ServePost(std::move(r), w);
  co_await core::OffIo([&r, &w] { ServeStreamsBlocking(w, r); });
}

// The streams one graph request may name: each is a registry lookup with its log line.
constexpr size_t kMaxGraphNames = 100;

asio::awaitable<void> ServeDOT(core::Request r, core::ResponseWriter& w) {
  std::vector<std::string> names;
  if (auto it = r.query.find("src"); it != r.query.end()) names = it->second;
  if (names.size() > kMaxGraphNames) {
    co_return core::HttpError(
        w, "streams.dot: at most " + std::to_string(kMaxGraphNames) + " src values", 400);
  }
  // Every stream's listing is worked out off the I/O pool: a large registry takes a while.
  std::string dot;
  co_await core::OffIo([&names, &dot] { dot = GraphDOT(names); });
  w.Header().Set("Content-Type", "text/vnd.graphviz");
  w.WriteHeader(200);
  w.Write(dot);
}

}  // namespace

std::string GraphDOT(const std::vector<std::string>& names) {
  std::vector<std::shared_ptr<Stream>> streams;
  if (names.empty()) {
    for (const auto& [name, s] : All()) streams.push_back(s);
  } else {
    for (const auto& name : names) {
      if (auto s = Get(name)) streams.push_back(s);
    }
  }
  std::string out = "digraph {\n";
  for (const auto& s : streams) {
    // Through JSON, as listed: credentials are already masked there.
    ordered_json j = s->ToJSON();
    for (const auto& p : j["producers"]) {
      if (p.contains("id")) AppendDOT(out, nlohmann::json::parse(core::JsonText(p)), "producer");
    }
    for (const auto& c : j["consumers"])
      AppendDOT(out, nlohmann::json::parse(core::JsonText(c)), "consumer");
  }
  return out + "}";
}

void RegisterRoutes(core::Registry& registry) {
  api::HandleFunc(registry, "api/streams", ServeStreams);
  api::HandleFunc(registry, "api/streams.dot", ServeDOT);
}

}  // namespace vidaro::streams
