// Do, the relay's one HTTP request helper: its TLS and credential rules, its one Digest answer,
// and the exchange on the shared client.
#ifndef VIDARO_PKG_TCP_DO_H_
#define VIDARO_PKG_TCP_DO_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay/core/io.h"
#include "relay/core/net.h"
#include "relay/pkg/tcp/message.h"
#include "relay/pkg/tcp/url.h"

namespace vidaro::tcp {

// The raw connection of an exchange (TCP or TLS), for callers that keep talking on it after the
// exchange: the WebSocket client after the protocol switch, the RTSP-over-HTTP tunnel. Bytes the
// server sent after the answer's head are the first the connection reads.
struct ConnSlot {
  std::shared_ptr<core::NetStream> conn;  // set by Do: the connection of the final exchange
};

struct HttpRequest {
  std::string method = "GET";
  Url url;  // scheme "http" or "https" when it reaches the transport; no user information
  Header header;
  std::optional<std::string> body;
  bool insecure_tls = false;            // TLS without certificate verification
  std::shared_ptr<ConnSlot> conn_slot;  // WithConn: receives the exchange's connection
  // Connect, TLS handshake, sending and the answer's head.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Each read of the response body.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // The whole exchange, a Digest retry and the reading of the body included: a body that keeps
  // trickling in still ends then.
  std::chrono::milliseconds exchange_limit{std::chrono::seconds(5000)};
};

// Puts an empty connection slot on the request and returns it; after Do it holds the
// connection on which the final exchange ran.
std::shared_ptr<ConnSlot> WithConn(HttpRequest& req);

// A response body that streams (ReadSome for coroutines, Read as its blocking form for a
// thread of its own); closing it lets go of the connection.
using HttpBody = core::HttpBody;

struct HttpResponse {
  int status_code = 0;
  std::string status;  // "401 Unauthorized"
  Header header;
  std::shared_ptr<HttpBody> body;  // may be empty
  Url url;                         // the address that answered, after redirects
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

// The credentials Do took out of the address, for its one Digest answer.
struct DoCredentials {
  bool had_user = false;
  std::string user, pass;
};
// The request as it first goes out: TLS rules, credentials out of the address, Basic
// authorization from them unless the path is a camera's "/ISAPI/" interface.
DoCredentials PrepareDo(HttpRequest& req);
// After the first answer: true when `req` now carries the Digest answer and goes out once more,
// false when `res` is the result.
Result<bool> AnswerChallenge(HttpRequest& req, const HttpResponse& res, const DoCredentials& c,
                             const std::function<std::string()>& cnonce = NewCnonce);

// One exchange on the relay's one shared HTTP(S) client: TLS rules, first Basic authorization
// from the address (not for "/ISAPI/" paths), one Digest answer to a 401 (its body closed
// before the retry; only the final response is returned), redirects followed (at most 10),
// deadlines as the request gives them, the header block of an answer bounded, the body
// streamed. Safe to call from many tasks at once.
boost::asio::awaitable<Result<HttpResponse>> Do(HttpRequest req);
// Do for a thread that is not an I/O thread (a producer's, a bound call's); blocks until the
// answer's head is in.
Result<HttpResponse> DoBlocking(HttpRequest req);

}  // namespace vidaro::tcp

#endif  // VIDARO_PKG_TCP_DO_H_
