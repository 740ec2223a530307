// Who the API serves: loopback peers and hosts, Basic credentials, and the allowed origins.
#include "relay/modules/api/access.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include <cctype>

#include "app/log.h"
#include "relay/core/bytes.h"

namespace vidaro::api {

namespace {

using tiltara::app::Log;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only a text that parses as an address counts: "127..." or "::ffff:127...47" are no addresses.
bool IsLoopbackIp(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// Strips ":port" or "[...]:port"; bracketed or bare IPv6 stays whole.
std::string HostPart(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto end = s.find(']');
    return std::string(end == std::string_view::npos ? s.substr(1) : s.substr(1, end - 1));
  }
  if (s.find(':') != s.rfind(':')) return std::string(s);  // bare IPv6
  auto colon = s.find(':');
  return std::string(s.substr(0, colon));
}

// The "user:password" of Basic credentials, spaces around them aside (the scheme may be
// followed by several); "" unless they are standard padded Base64.
std::string BasicPair(std::string_view credentials) {
  const size_t start = credentials.find_first_not_of(" \t");
  if (start == std::string_view::npos || credentials.size() > 4096) return {};
  credentials = credentials.substr(start, credentials.find_last_not_of(" \t") + 1 - start);
  auto pair = core::DecodeBase64(credentials);
  return pair.ok() ? std::move(*pair) : std::string();
}

bool SecretEqual(std::string_view a, std::string_view b) {
  // Constant time over the wanted secret's length; the length itself is not secret.
  const bool same_size = a.size() == b.size();
  std::string_view probe = same_size ? a : b;
  return CRYPTO_memcmp(probe.data(), b.data(), b.size()) == 0 && same_size;
}

bool IsStateChanging(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace

std::string PeerAddress(std::string_view remote_addr) {
  std::string ip = HostPart(remote_addr);
  std::string low = Lower(ip);
  if (low.rfind("::ffff:", 0) == 0 && low.find('.') != std::string::npos) return low.substr(7);
  return ip;
}

bool IsLoopbackPeer(std::string_view remote_addr) {
  return IsLoopbackIp(PeerAddress(remote_addr));
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = Lower(HostPart(host));
  if (h == "localhost" || h == "localhost.") return true;
  return IsLoopbackIp(h);
}

bool IsAllowedOrigin(std::string_view origin, uint16_t port) {
  const std::string o = Lower(origin);
  if (o == "tiltara://localhost") return true;
  const std::string p = ":" + std::to_string(port);
  return o == "http://127.0.0.1" + p || o == "http://localhost" + p || o == "http://[::1]" + p;
}

Verdict CheckAccess(const core::Request& r, const AccessSettings& s) {
  Log("[Middleware] 认证中间件开始处理 - 客户端: " + r.remote_addr);
  const bool local = r.local_socket || IsLoopbackPeer(r.remote_addr);
  if (local) {
    Log("[Middleware] 本地请求，跳过认证检查");
  } else {
    Log("[Middleware] 非本地请求，开始Basic认证验证");
    const std::string auth = r.header.Get("Authorization");
    if (auth.size() <= 6 || Lower(auth.substr(0, 6)) != "basic ") {
      Log("[Middleware] 认证失败 - 请求头中缺少Authorization信息");
      return Verdict::kUnauthorized;
    }
    const std::string pair = BasicPair(std::string_view(auth).substr(6));
    const auto colon = pair.find(':');
    if (colon == std::string::npos) {
      Log("[Middleware] 认证失败 - 请求头中缺少Authorization信息");
      return Verdict::kUnauthorized;
    }
    const std::string_view user = std::string_view(pair).substr(0, colon);
    const std::string_view pass = std::string_view(pair).substr(colon + 1);
    Log("[Middleware] 提取认证信息 - 用户名: " + std::string(user));
    // No configured user: remote access stays closed whatever is presented.
    const bool user_ok = SecretEqual(user, s.username);
    const bool pass_ok = SecretEqual(pass, s.password);
    if (s.username.empty() || !user_ok || !pass_ok) {
      Log("[Middleware] 认证失败 - 用户名或密码不正确");
      return Verdict::kUnauthorized;
    }
    Log("[Middleware] Basic认证成功 - 用户: " + std::string(user));
  }
  const std::string origin = r.header.Get("Origin");
  const bool upgrade = Lower(r.header.Get("Upgrade")) == "websocket";
  // A page served by the relay sends the origin it was loaded from: the request's own Host.
  const std::string host = Lower(r.header.Get("Host"));
  const bool own_origin = !host.empty() && (Lower(origin) == "http://" + host ||
                                            Lower(origin) == "https://" + host);
  if (!origin.empty() && (upgrade || IsStateChanging(r.method)) && !own_origin &&
      !IsAllowedOrigin(origin, s.port)) {
    return Verdict::kForbidden;
  }
  if (local && !r.local_socket && r.header.Has("Host") && !IsLoopbackHost(r.header.Get("Host"))) {
    return Verdict::kForbidden;
  }
  Log("[Middleware] 认证通过，继续处理请求");
  return Verdict::kServe;
}

}  // namespace vidaro::api
