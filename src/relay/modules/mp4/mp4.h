// Fragmented MP4 outputs: WebSocket "mse" and "mp4", "api/stream.mp4" and "api/frame.mp4".
#ifndef VIDARO_MODULES_MP4_MP4_H_
#define VIDARO_MODULES_MP4_MP4_H_

namespace vidaro::core {
class Registry;
}

// Fragmented MP4 outputs: the WebSocket messages "mse" and "mp4", "api/stream.mp4" and
// "api/frame.mp4".
namespace vidaro::mp4 {

void Init(core::Registry& registry);

}  // namespace vidaro::mp4

#endif  // VIDARO_MODULES_MP4_MP4_H_
