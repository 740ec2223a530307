// The address a STUN server sees this machine at, for the public candidate.
#ifndef VIDARO_PKG_RTC_STUN_CLIENT_H_
#define VIDARO_PKG_RTC_STUN_CLIENT_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "relay/pkg/rtc/address.h"

namespace vidaro::rtc {

// The address a STUN server sees this machine at: a Binding request from a socket of its
// own, sent again after 250 ms, 500 ms, ... until an answer or `timeout`.
boost::asio::awaitable<tiltara::Result<Address>> StunBinding(std::string host, uint16_t port,
                                                             std::chrono::milliseconds timeout);

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_STUN_CLIENT_H_
