// The rules of Do, apart from the exchange itself: TLS, credentials and the Digest answer.
#include "relay/pkg/tcp/do.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "relay/pkg/tcp/auth.h"

namespace vidaro::tcp {

void ApplyTlsRules(HttpRequest& req) {
  if (req.url.scheme == "https") {
    if (IsIP(req.url.Hostname())) req.insecure_tls = true;
  } else if (req.url.scheme == "httpx") {
    req.url.scheme = "https";
    req.insecure_tls = true;
  }
}

namespace {

// The challenge for an error text: control characters (refused by the parser) shown as "?",
// so a log line stays one line.
std::string Printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

}  // namespace

Result<std::string> DigestAnswer(std::string_view challenge, std::string_view method,
                                 std::string_view uri, std::string_view user,
                                 std::string_view pass, const std::string& cnonce) {
  auto d = ParseDigestChallenge(challenge);
  if (!d) return Error("unsupported auth: " + Printable(challenge));
  const std::string ha1 = HexMD5({user, d->realm, pass});
  const std::string ha2 = HexMD5({method, uri});
  const std::string head = "Digest username=\"" + std::string(user) + "\", realm=\"" + d->realm +
                           "\", nonce=\"" + d->nonce + "\", uri=\"" + std::string(uri) + "\"";
  if (d->qop.empty()) {
    return head + ", response=\"" + HexMD5({ha1, d->nonce, ha2}) + "\"";
  }
  if (d->qop != "auth") return Error("unsupported qop: " + std::string(challenge));
  constexpr std::string_view kNc = "00000001";
  const std::string response = HexMD5({ha1, d->nonce, kNc, cnonce, "auth", ha2});
  return head + ", qop=" + d->qop + ", nc=" + std::string(kNc) + ", cnonce=\"" + cnonce +
         "\", response=\"" + response + "\"";
}

std::string NewCnonce() {
  // The core's 64-character alphabet, byte mod 64; kept here so the parsers build on their own.
  static constexpr char kAlphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();  // no secure random source
  std::string out;
  for (unsigned char b : raw) out += kAlphabet[b % 64];
  return out;
}

std::shared_ptr<ConnSlot> WithConn(HttpRequest& req) {
  req.conn_slot = std::make_shared<ConnSlot>();
  return req.conn_slot;
}

DoCredentials PrepareDo(HttpRequest& req) {
  ApplyTlsRules(req);
  DoCredentials c{req.url.has_user, req.url.user, req.url.password};
  // Credentials never travel in the address itself; the transport sees only headers.
  req.url.ClearUser();
  if (c.had_user && !req.url.path.starts_with("/ISAPI/") && !req.header.Has("Authorization")) {
    req.header.Set("Authorization", "Basic " + B64({c.user, c.pass}));
  }
  return c;
}

Result<bool> AnswerChallenge(HttpRequest& req, const HttpResponse& res, const DoCredentials& c,
                             const std::function<std::string()>& cnonce) {
  if (res.status_code != 401 || !c.had_user) return false;
  if (res.body) (void)res.body->Close();
  auto answer = DigestAnswer(res.header.Get("WWW-Authenticate"), req.method,
                             req.url.RequestURI(), c.user, c.pass, cnonce ? cnonce() : NewCnonce());
  if (!answer) return answer.error();
  req.header.Set("Authorization", std::move(*answer));
  return true;
}

}  // namespace vidaro::tcp
