// The stream registry's public face, used by every module that serves or feeds a stream.
#ifndef VIDARO_MODULES_STREAMS_STREAMS_H_
#define VIDARO_MODULES_STREAMS_STREAMS_H_

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/core/connection.h"
#include "relay/core/http.h"
#include "relay/modules/streams/stream.h"

namespace vidaro::core {
class Registry;
}

// The registry of named streams and the routes "api/streams" and "api/streams.dot".
namespace vidaro::streams {

// Registers the routes; source schemes are looked up in `registry` from then on.
void Init(core::Registry& registry);

std::shared_ptr<Stream> Get(const std::string& name);
// Makes (or replaces) the stream of that name; none when a source is refused.
std::shared_ptr<Stream> New(const std::string& name, const std::vector<std::string>& sources);
// A stream from a source value: a text, a list of texts (non-texts skipped), a map with "url",
// or null (no producers).
std::shared_ptr<Stream> NewStream(const nlohmann::json& value);
// Removes the name; the stream object lives on with its consumers.
void Delete(const std::string& name);
// The streams by name, sorted.
std::map<std::string, std::shared_ptr<Stream>> All();

// Refuses a source with white space ("streams: invalid dynamic source").
Status Validate(const std::string& source);
// The stream named by the first "src" value, when there is one; never creates one.
std::shared_ptr<Stream> GetOrPatch(const core::Query& query);
// The "#"-separated options of a source text (the first piece too).
core::Query ParseQuery(std::string_view source);

// Dials a source: scheme redirects first, then the scheme's handler.
Result<std::shared_ptr<core::Producer>> GetProducer(const std::string& source);

// Runs a publication without holding the caller; `done` is called once it has ended.
using RunFunc = std::function<void(std::function<void()> done)>;
using ConsumerHandler =
    std::function<Result<std::pair<std::shared_ptr<core::Consumer>, RunFunc>>(const std::string&)>;
Result<std::pair<std::shared_ptr<core::Consumer>, RunFunc>> GetConsumer(const std::string& text);

// The registry's JSON: every stream by name.
nlohmann::ordered_json RegistryJSON();
// The "api/streams.dot" body for the named streams (all when `names` is empty).
std::string GraphDOT(const std::vector<std::string>& names);

}  // namespace vidaro::streams

#endif  // VIDARO_MODULES_STREAMS_STREAMS_H_
