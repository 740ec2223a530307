// The "http", "https" and "httpx" sources, and live HLS read as MPEG-TS.
#ifndef VIDARO_MODULES_HTTP_SOURCES_H_
#define VIDARO_MODULES_HTTP_SOURCES_H_

#include <memory>
#include <string>

#include "relay/core/connection.h"
#include "relay/pkg/tcp/url.h"

namespace vidaro::http {

// "http:", "https:" and "httpx:" sources: one GET, the producer by content type, extension or
// the first bytes of the body.
Result<std::shared_ptr<core::Producer>> HandleHTTP(const std::string& source);

// A live HLS stream (the playlist's address and the body fetched from it) read as MPEG-TS.
Result<std::shared_ptr<core::Producer>> OpenHLS(const tcp::Url& url, std::string body);

// The address `ref` (a playlist line) against the address it came from.
std::string ResolveURL(const tcp::Url& base, const std::string& ref);

}  // namespace vidaro::http

#endif  // VIDARO_MODULES_HTTP_SOURCES_H_
