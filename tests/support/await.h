#ifndef TILTARA_TESTS_SUPPORT_AWAIT_H_
#define TILTARA_TESTS_SUPPORT_AWAIT_H_

// A coroutine of the relay awaited from a test's own thread (never an I/O thread): the relay
// has no blocking forms of its attaches and plays.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/core/net.h"

namespace vidaro::test {

template <class T>
T Await(boost::asio::awaitable<T> op) {
  return boost::asio::co_spawn(core::IoContext(), std::move(op), boost::asio::use_future).get();
}

}  // namespace vidaro::test

#endif  // TILTARA_TESTS_SUPPORT_AWAIT_H_
