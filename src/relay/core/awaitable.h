#ifndef VIDARO_CORE_AWAITABLE_H_
#define VIDARO_CORE_AWAITABLE_H_

// The completion token of the network code's coroutines: an operation's results as a tuple
// (error code first), so that a failed read or wait is a value and never an exception.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vidaro::core {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace vidaro::core

#endif  // VIDARO_CORE_AWAITABLE_H_
