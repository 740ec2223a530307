// The RTSP server's request loop and the hooks that attach a connection to its stream.
#ifndef VIDARO_MODULES_RTSP_ACCEPT_H_
#define VIDARO_MODULES_RTSP_ACCEPT_H_

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "relay/core/io.h"
#include "relay/pkg/rtsp/conn.h"

namespace vidaro::rtsp {

// What the module does when a player describes or a publisher announces: attach the
// connection to its stream. They run inside the request loop, before it answers.
struct AcceptHooks {
  // Whether the path of an ANNOUNCE takes publishers; asked before its body is read, and a
  // path that does not is answered 404.
  std::function<bool(const ConnPtr&)> publishable;
  std::function<boost::asio::awaitable<void>(ConnPtr)> describe;
  std::function<boost::asio::awaitable<void>(ConnPtr)> announce;
};

// The server's request loop, up to PLAY, RECORD or TEARDOWN. Ends with "failed authentication"
// when a peer that must log in presents wrong credentials.
boost::asio::awaitable<Status> Accept(ConnPtr conn, AcceptHooks hooks);

}  // namespace vidaro::rtsp

#endif  // VIDARO_MODULES_RTSP_ACCEPT_H_
