// Addresses as the relay's peers write them: parsing, the text forms for the wire and for logs,
// and the masking of the secrets that addresses, options and log lines carry.
#ifndef VIDARO_PKG_TCP_URL_H_
#define VIDARO_PKG_TCP_URL_H_

#include <string>
#include <string_view>

#include "relay/core/io.h"

namespace vidaro::tcp {

// A parsed address: scheme://user:pass@host:port/path?query#fragment. Path, query and fragment
// keep their text as given, so a request line shows the address the way the peer wrote it.
struct Url {
  std::string scheme;    // lower case
  std::string opaque;    // "scheme:opaque" addresses without "//"
  bool has_user = false;
  std::string user;      // decoded
  bool has_password = false;
  std::string password;  // decoded; never printed by Redacted()
  std::string host;      // "host", "host:port", "[::1]:554"
  std::string path;
  std::string raw_query;
  bool force_query = false;  // the text ended in "?"
  std::string fragment;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text, "" when none.
  std::string Port() const;
  // The path with its percent escapes decoded ("/Front%20door" is "/Front door"): the name
  // a peer means, where `path` keeps the text it wrote.
  std::string DecodedPath() const;
  // Path (or "/") and query, as sent in an HTTP request line.
  std::string RequestURI() const;
  // The address in full, credentials included: only for the wire.
  std::string String() const;
  // The address with the password shown as "***": for logs and listings.
  std::string Redacted() const;
  void ClearUser() {
    has_user = has_password = false;
    user.clear();
    password.clear();
  }
};

// Every "scheme://user:password@" in the text, plain or percent-encoded, with the password
// written as "***"; so too the values of options and query parameters named as secrets
// ("#password=", "&token=", "?X-Amz-Signature=", up to the end of the value: the next
// parameter or option, or inside a path its segment), the values of "#header=" options after
// the header's name, and the "credential" of ICE servers written as JSON
// ("#ice_servers=[...]"); the rest unchanged. The one masking of the relay:
// every log line and listing that may hold an address goes through it.
std::string MaskCredentials(std::string_view text);
// The same for a text cut short at its end (a line still being written, or cut to a limit):
// the address it ends in may not have reached its "@" yet, and is masked from its user
// information on ("rtsp://admin:***", "rtsp://***"). Never mask an unfinished text with
// MaskCredentials: "rtsp://admin:S3c" is no address with a password to it.
std::string MaskCutCredentials(std::string_view text);
// Whether the text ends inside an address's authority ("rtsp://admin:pw", "rtsp://cam:554\n"):
// a line end there may be followed by the rest of the user information and its "@", so a
// text that is masked a line at a time holds such a line for the next one.
bool EndsInAuthority(std::string_view text);

// Parse errors name what failed; an invalid port reads "invalid port \":x\" after host".
Result<Url> ParseUrl(std::string_view text);

}  // namespace vidaro::tcp

#endif  // VIDARO_PKG_TCP_URL_H_
