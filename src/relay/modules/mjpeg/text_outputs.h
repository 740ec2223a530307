#ifndef VIDARO_MODULES_MJPEG_TEXT_OUTPUTS_H_
#define VIDARO_MODULES_MJPEG_TEXT_OUTPUTS_H_

#include <memory>

namespace vidaro::core {
class ResponseWriter;
struct Request;
}  // namespace vidaro::core
namespace vidaro::mjpeg {
class Consumer;
}

// The text-like outputs of the mjpeg module: YUV4MPEG2 and terminal pictures. Private.
namespace vidaro::mjpeg {

// "api/stream.y4m": the stream's raw frames as YUV4MPEG2.
void ApiStreamY4M(core::ResponseWriter& w, const core::Request& r);
// Runs an attached consumer's output as terminal pictures made from the query keys "color",
// "back" and "text"; returns when the output ends.
void OutputAscii(core::ResponseWriter& w, const core::Request& r, Consumer& cons);

}  // namespace vidaro::mjpeg

#endif  // VIDARO_MODULES_MJPEG_TEXT_OUTPUTS_H_
