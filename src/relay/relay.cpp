// The relay's start: the process's one registry and every module's Init in their fixed order.
#include "relay/relay.h"

#include <mutex>

#include "relay/core/malloc_arenas.h"
#include "relay/core/registry.h"
#include "relay/modules/api/api.h"
#include "relay/modules/app/app.h"
#include "relay/modules/exec/exec.h"
#include "relay/modules/ffmpeg/ffmpeg.h"
#include "relay/modules/http/http.h"
#include "relay/modules/mjpeg/mjpeg.h"
#include "relay/modules/mp4/mp4.h"
#include "relay/modules/rtsp/rtsp.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/webrtc/webrtc.h"
#include "relay/modules/ws/ws.h"

namespace vidaro {

core::Registry& ProcessRegistry() {
  static core::Registry* registry = new core::Registry();  // serving threads use it to the end
  return *registry;
}

void Start(const std::string& version, const std::vector<std::string>& args) {
  static std::once_flag once;
  std::call_once(once, [&] {
    core::LimitMallocArenas();  // before the I/O pool's threads exist
    core::Registry& registry = ProcessRegistry();
    app::SetVersion(version);
    app::Init(args);
    api::Init(registry);
    // Modules that register routes, message types and schemes start here, in order.
    ws::Init(registry);
    streams::Init(registry);
    mjpeg::Init(registry);
    rtsp::Init(registry);
    webrtc::Init(registry);
    http::Init(registry);
    mp4::Init(registry);
    exec::Init(registry);
    ffmpeg::Init(registry);
    api::Serve(registry);
  });
}

}  // namespace vidaro
