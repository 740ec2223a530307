// The byte stream of an RTSP connection in WebSocket binary frames (client side).
#ifndef VIDARO_PKG_TCP_WEBSOCKET_WEBSOCKET_H_
#define VIDARO_PKG_TCP_WEBSOCKET_WEBSOCKET_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/io.h"
#include "relay/pkg/tcp/do.h"

// The byte stream of an RTSP connection carried in WebSocket binary frames (client side):
// binary frames only, no fragmentation, no control frames.
namespace vidaro::tcp::websocket {

struct KeyAccept {
  std::string key;     // Base64 of 16 random bytes
  std::string accept;  // the Sec-WebSocket-Accept the server must answer
};
KeyAccept GetKeyAccept();
std::string AcceptFor(std::string_view key);

// The upgrade request for a "ws://", "wss://" (or http/https) address: GET with the upgrade
// headers; the address's user information stays for Do's authorization rules.
Result<HttpRequest> UpgradeRequest(std::string_view address, std::string_view key);
// "wrong status: " + status unless 101; "wrong websocket accept" on a mismatch.
Status CheckUpgrade(const HttpResponse& res, std::string_view expected_accept);

// One masked binary frame holding the payload.
std::vector<uint8_t> EncodeFrame(core::Bytes payload, std::array<uint8_t, 4> mask);
// The same with a key from the secure random source.
Result<std::vector<uint8_t>> EncodeFrame(core::Bytes payload);

// Turns the incoming byte stream into the payload bytes of its frames. A frame header may
// arrive split across reads.
class FrameReader {
 public:
  // Consumes from `in` (advancing it) and copies payload bytes into `out`; returns how many.
  // 0 with `in` empty means that more input is needed. Errors (a frame that is not binary,
  // a masked frame) end the connection.
  Result<size_t> Read(core::Bytes& in, core::MutableBytes out);
  uint64_t remain() const { return remain_; }

 private:
  std::array<uint8_t, 10> head_{};
  size_t head_len_ = 0;
  uint64_t remain_ = 0;
};

}  // namespace vidaro::tcp::websocket

#endif  // VIDARO_PKG_TCP_WEBSOCKET_WEBSOCKET_H_
