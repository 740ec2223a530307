#ifndef VIDARO_MODULES_WEBRTC_WS_CLIENT_H_
#define VIDARO_MODULES_WEBRTC_WS_CLIENT_H_

// A WebSocket signalling channel for a source client: run on the calling (dial) thread with an
// I/O context of its own, every wait bounded, and every wait ended by the dial's stop.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vidaro::webrtc {

class WsChannel {
 public:
  ~WsChannel();
  // User information in the URL becomes a Basic authorization header and leaves the URL.
  static tiltara::Result<std::unique_ptr<WsChannel>> Dial(const std::string& url,
                                                          std::chrono::milliseconds timeout);
  // Queues a text message; messages go out in order while Run runs. From the caller's thread.
  void Send(std::string text);
  // Runs the channel until a message has come, the channel failed or `timeout` passed.
  void Run(std::chrono::milliseconds timeout);
  // The messages that came, in order.
  std::vector<std::string> Take();
  // The first read or write error (or the dial's stop); an error once the channel has failed.
  tiltara::Status Failed() const;
  void Close();

 private:
  struct Impl;
  explicit WsChannel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vidaro::webrtc

#endif  // VIDARO_MODULES_WEBRTC_WS_CLIENT_H_
