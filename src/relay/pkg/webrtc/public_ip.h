#ifndef VIDARO_PKG_WEBRTC_PUBLIC_IP_H_
#define VIDARO_PKG_WEBRTC_PUBLIC_IP_H_

// This machine's public address as a STUN server sees it, for static candidates named "stun".

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "relay/pkg/webrtc/candidates.h"

namespace vidaro::webrtc {

class PublicIP {
 public:
  PublicIP(std::string stun_host, uint16_t stun_port,
           std::chrono::milliseconds ttl = std::chrono::minutes(5),
           std::chrono::milliseconds timeout = std::chrono::seconds(3));

  // One Binding exchange with the STUN server within the timeout: the mapped IP ("203.0.113.5").
  boost::asio::awaitable<tiltara::Result<std::string>> Get();
  // Get at most once per ttl. A failed refresh keeps the address found before; the error comes
  // only while none has been found. The lock is never held across the exchange.
  boost::asio::awaitable<tiltara::Result<std::string>> Cached();
  // The entry's host; for "stun" the cached public address, "" when there is none.
  boost::asio::awaitable<std::string> Host(const Address& a);

 private:
  const std::string host_;
  const uint16_t port_;
  const std::chrono::milliseconds ttl_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> expiry_;
  std::string address_;
};

}  // namespace vidaro::webrtc

#endif  // VIDARO_PKG_WEBRTC_PUBLIC_IP_H_
