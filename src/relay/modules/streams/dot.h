// The streams graph in DOT form ("api/streams.dot"), one connection at a time.
#ifndef VIDARO_MODULES_STREAMS_DOT_H_
#define VIDARO_MODULES_STREAMS_DOT_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace vidaro::streams {

// Appends the graph lines of one connection, given by its JSON form, to `out`. `group` is
// "producer" or "consumer". A value that is not a connection record appends nothing.
void AppendDOT(std::string& out, const nlohmann::json& conn, std::string_view group);

// "999 B", "1.50 KB", "2.00 MB" ...
std::string FormatBytes(int64_t n);

// The peer's host as the graph names it: "127.0.0.1" for pipes, "unknown" without an address.
std::string HostText(std::string_view protocol, std::string_view remote_addr);

// A double-quoted text with backslash escapes for quotes, backslashes and control characters.
std::string Quote(std::string_view text);

}  // namespace vidaro::streams

#endif  // VIDARO_MODULES_STREAMS_DOT_H_
