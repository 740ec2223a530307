// The masking of secrets for the streams' listings and the relay's log lines.
#ifndef VIDARO_MODULES_STREAMS_SECRET_H_
#define VIDARO_MODULES_STREAMS_SECRET_H_

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace vidaro::streams {

// The text with every secret it carries as "***": addresses' passwords, options and query
// parameters named as secrets, header options' values (tcp::MaskCredentials). For log lines
// and listings.
std::string MaskCredentials(std::string_view text);

// The same for every text inside a JSON value (object keys stay as they are).
void MaskCredentials(nlohmann::json& value);
void MaskCredentials(nlohmann::ordered_json& value);

}  // namespace vidaro::streams

#endif  // VIDARO_MODULES_STREAMS_SECRET_H_
