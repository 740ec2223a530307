// The RTSP module: the "rtsp", "rtsps" and "rtspx" sources, and the RTSP server on port 8554.
#ifndef VIDARO_MODULES_RTSP_RTSP_H_
#define VIDARO_MODULES_RTSP_RTSP_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vidaro::core {
class Registry;
}

// The RTSP module: the source schemes "rtsp", "rtsps" and "rtspx", and the RTSP server on port
// 8554 (or the next free one) that plays registered streams and takes published ones.
namespace vidaro::rtsp {

class Conn;

struct RTSPSettings {
  std::string Listen = ":8554";
  // Credentials that peers off loopback must present; while the user name is empty every such
  // peer is refused.
  std::string Username;
  std::string Password;
  std::string DefaultQuery = "video&audio";
  uint16_t PacketSize = 0;  // RTP packet size of served video (0 = keep packets)
};

// The relay reads no configuration file: a host that wants other settings (tests, a remote
// login) sets them before Init.
void SetSettings(RTSPSettings settings);

void Init(core::Registry& registry);

// A connection hook: true when it takes the accepted connection over (the server then leaves
// it alone). Called after the connection's request loop ended with PLAY or RECORD.
using ConnHandler = std::function<bool(const std::shared_ptr<Conn>&)>;
void HandleFunc(ConnHandler hook);

// A path that a hook takes publishers on though no stream has its name (a source waiting for
// the program it started): an ANNOUNCE to any other path that names no stream is refused.
using PublishPath = std::function<bool(const std::string& path)>;
void HandlePublishPath(PublishPath wanted);

// The port the server listens on, as decimal text; "" when it does not run.
std::string ServerPort();

}  // namespace vidaro::rtsp

#endif  // VIDARO_MODULES_RTSP_RTSP_H_
