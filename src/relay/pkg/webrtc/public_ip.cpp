// The public address from a STUN server, fetched and cached for a while.
#include "relay/pkg/webrtc/public_ip.h"

// GCC 12 takes an awaitable frame's own operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "relay/pkg/rtc/stun_client.h"

namespace vidaro::webrtc {

PublicIP::PublicIP(std::string stun_host, uint16_t stun_port, std::chrono::milliseconds ttl,
                   std::chrono::milliseconds timeout)
    : host_(std::move(stun_host)), port_(stun_port), ttl_(ttl), timeout_(timeout) {}

boost::asio::awaitable<tiltara::Result<std::string>> PublicIP::Get() {
  auto mapped = co_await rtc::StunBinding(host_, port_, timeout_);
  if (!mapped.ok()) co_return mapped.error();
  co_return mapped->Ip();
}

boost::asio::awaitable<tiltara::Result<std::string>> PublicIP::Cached() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (expiry_ && now <= *expiry_) co_return address_;
  }
  auto found = co_await Get();
  std::lock_guard lock(mu_);
  if (found.ok()) {
    address_ = *found;
    expiry_ = std::chrono::steady_clock::now() + ttl_;
  } else if (address_.empty()) {
    co_return found.error();
  }
  co_return address_;
}

boost::asio::awaitable<std::string> PublicIP::Host(const Address& a) {
  if (a.host != "stun") co_return a.host;
  auto ip = co_await Cached();
  co_return ip.ok() ? *ip : std::string();
}

}  // namespace vidaro::webrtc
