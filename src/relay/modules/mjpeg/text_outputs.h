// The text-like outputs of the mjpeg module: YUV4MPEG2 and terminal pictures.
#ifndef VIDARO_MODULES_MJPEG_TEXT_OUTPUTS_H_
#define VIDARO_MODULES_MJPEG_TEXT_OUTPUTS_H_

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace vidaro::core {
class Output;
class ResponseWriter;
struct Request;
}  // namespace vidaro::core
namespace vidaro::mjpeg {
class Consumer;
}

// The text-like outputs of the mjpeg module: YUV4MPEG2 and terminal pictures. Private.
namespace vidaro::mjpeg {

// "api/stream.y4m": the stream's raw frames as YUV4MPEG2.
boost::asio::awaitable<void> ApiStreamY4M(core::Request r, core::ResponseWriter& w);
// An attached consumer's pictures as terminal pictures made from the query keys "color",
// "back" and "text".
std::shared_ptr<core::Output> AsciiOutput(std::shared_ptr<Consumer> pictures,
                                          const core::Request& r);

}  // namespace vidaro::mjpeg

#endif  // VIDARO_MODULES_MJPEG_TEXT_OUTPUTS_H_
