// Motion-JPEG outputs: WebSocket "mjpeg", api/stream.mjpeg, api/frame.jpeg, .ascii and .y4m.
#ifndef VIDARO_MODULES_MJPEG_MJPEG_H_
#define VIDARO_MODULES_MJPEG_MJPEG_H_

namespace vidaro::core {
class Registry;
}

// Motion-JPEG outputs: the WebSocket message "mjpeg", "api/stream.mjpeg" (both ways),
// "api/frame.jpeg", "api/stream.ascii" and "api/stream.y4m".
namespace vidaro::mjpeg {

void Init(core::Registry& registry);

}  // namespace vidaro::mjpeg

#endif  // VIDARO_MODULES_MJPEG_MJPEG_H_
