#ifndef VIDARO_MODULES_STREAMS_SECRET_H_
#define VIDARO_MODULES_STREAMS_SECRET_H_

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace vidaro::streams {

// Every "scheme://user:password@" in the text, plain or percent-encoded, with the password
// written as "***"; the rest unchanged. For log lines and listings.
std::string MaskCredentials(std::string_view text);

// The same for every text inside a JSON value (object keys stay as they are).
void MaskCredentials(nlohmann::json& value);
void MaskCredentials(nlohmann::ordered_json& value);

}  // namespace vidaro::streams

#endif  // VIDARO_MODULES_STREAMS_SECRET_H_
