#ifndef VIDARO_PKG_RTC_LOOKUP_H_
#define VIDARO_PKG_RTC_LOOKUP_H_

// Name lookups of STUN and TURN servers with a deadline that holds whatever the system's
// resolver does. The resolver cannot be interrupted once it runs (a network whose DNS server
// never answers keeps it for its own time-out, 10 s by default), so it runs on the worker pool
// and the caller waits on a timer of its own; no I/O thread ever waits for it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "relay/pkg/rtc/address.h"

namespace vidaro::rtc {

// The addresses `host` names, each with `port` (IPv4 alone when `v4_only`), in the resolver's
// order; empty when the name is unknown, the lookup fails or `deadline` passes first. An
// address literal is its own answer. Lookups of one name that overlap share one call of the
// resolver, and only a few names are looked up at once, so a resolver that never answers holds
// no more than that many workers; a further name fails at once until one of them ends.
//
// The awaiting coroutine must run on a strand or a context of one thread (as every task of
// the relay does), so that the wake-up from the worker cannot pass its wait unseen.
boost::asio::awaitable<std::vector<Address>> LookupHost(
    std::string host, uint16_t port, bool v4_only, std::chrono::steady_clock::time_point deadline);

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_LOOKUP_H_
