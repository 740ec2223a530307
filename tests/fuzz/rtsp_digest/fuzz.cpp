// Digest and Basic challenges as a camera or HTTP server may send them; the answers never
// carry the password in clear, nor a line break into the request.
#include <cstdlib>
#include <string_view>

#include "relay/pkg/tcp/auth.h"
#include "relay/pkg/tcp/do.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vidaro::tcp;
  std::string_view challenge(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kPass = "Pw9!zQ#secret";
  // The answer echoes the realm and nonce the server sent, with quoted-pairs undone: the password
  // may stand in them only if the server put it there itself.
  const auto digest = ParseDigestChallenge(challenge);
  const bool sent_by_server =
      challenge.find(kPass) != std::string_view::npos ||
      (digest && (digest->realm.find(kPass) != std::string::npos ||
                  digest->nonce.find(kPass) != std::string::npos ||
                  digest->qop.find(kPass) != std::string::npos));

  Response res;
  res.StatusCode = 401;
  res.header.Set("WWW-Authenticate", std::string(challenge));
  Auth auth = Auth::New("admin", std::string(kPass));
  const bool understood = auth.Read(res);
  Request req;
  req.Method = "DESCRIBE";
  req.URL.scheme = "rtsp";
  req.URL.host = "127.0.0.1";
  req.URL.path = "/s";
  auth.Write(req);
  const std::string authz = req.header.Get("Authorization");
  if (understood != !authz.empty()) std::abort();
  if (authz.find_first_of("\r\n") != std::string::npos) std::abort();
  if (!sent_by_server && authz.find(kPass) != std::string::npos) std::abort();
  auto answer = DigestAnswer(challenge, "GET", "/ISAPI/x", "admin", kPass, "CN");
  if (answer && !sent_by_server && answer->find(kPass) != std::string::npos) std::abort();
  if (answer && answer->find_first_of("\r\n") != std::string::npos) std::abort();
  (void)auth.ReadNone(res);
  return 0;
}
