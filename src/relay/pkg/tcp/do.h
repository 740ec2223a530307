#ifndef VIDARO_PKG_TCP_DO_H_
#define VIDARO_PKG_TCP_DO_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay/core/io.h"
#include "relay/pkg/tcp/message.h"
#include "relay/pkg/tcp/url.h"

namespace vidaro::tcp {

// The raw connection of an exchange, for callers that keep it (the WebSocket client after the
// protocol switch). The network layer defines it; this library only carries it.
struct ConnSlot;

struct HttpRequest {
  std::string method = "GET";
  Url url;  // scheme "http" or "https" when it reaches the transport; no user information
  Header header;
  std::optional<std::string> body;
  bool insecure_tls = false;            // TLS without certificate verification
  std::shared_ptr<ConnSlot> conn_slot;  // WithConn: receives the exchange's connection
};

// A response body that streams; closing it lets go of the connection.
class HttpBody : public core::Reader, public core::Closer {};

struct HttpResponse {
  int status_code = 0;
  std::string status;  // "401 Unauthorized"
  Header header;
  std::shared_ptr<HttpBody> body;  // may be empty
};

// One exchange on the shared HTTP client; the network layer fills it in.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Result<HttpResponse> RoundTrip(const HttpRequest& req) = 0;
};

// The request the caller gives, with the "httpx" and IP-address TLS rules applied, before any
// credentials are taken out of it.
void ApplyTlsRules(HttpRequest& req);

// The Authorization value answering a Digest challenge for this request (uri = path and query
// as sent). Errors: "unsupported auth: " and "unsupported qop: " with the challenge.
Result<std::string> DigestAnswer(std::string_view challenge, std::string_view method,
                                 std::string_view uri, std::string_view user,
                                 std::string_view pass, const std::string& cnonce);

// The client nonce of an "auth" qop answer: 32 characters of the 64-character alphabet.
std::string NewCnonce();

// The whole exchange over a transport: TLS rules, first Basic authorization from the address
// (not for "/ISAPI/" paths), one Digest answer to a 401. Only the final response is returned;
// a 401 body is closed before the retry.
Result<HttpResponse> Do(HttpTransport& transport, HttpRequest req,
                        const std::function<std::string()>& cnonce = NewCnonce);

}  // namespace vidaro::tcp

#endif  // VIDARO_PKG_TCP_DO_H_
