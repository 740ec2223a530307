// Hardware engines of the transcoder and the JPEG re-encoder of single frames that can use them.
#ifndef VIDARO_MODULES_HARDWARE_HARDWARE_H_
#define VIDARO_MODULES_HARDWARE_HARDWARE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/http.h"
#include "relay/pkg/ffmpeg/ffmpeg.h"

// Hardware engines of the transcoder ("cuda", "dxva2", "rkmpp", "vaapi", "v4l2m2m",
// "videotoolbox") and the JPEG re-encoder of single frames that can use them.
namespace vidaro::hardware {

// The engine a test encode finds for a codec ("h264", "h265", "mjpeg"): "cuda", "dxva2" or
// "software".
std::string ProbeHardware(const std::string& program, const std::string& codec);

// Rewrites the input, codec fragments and filters for `engine`. An empty engine is found by
// probing once per codec (kept for the life of the process); `probe` stands in for
// ProbeHardware in tests.
using Prober = std::function<std::string(const std::string& program, const std::string& codec)>;
void MakeHardware(ffmpeg::Args& args, std::string engine, const ffmpeg::Templates& templates,
                  const Prober& probe = ProbeHardware);

// The re-encoder's arguments for a query: "width"/"w", "height"/"h", "rotate" (90, 180, 270,
// -90) and "hw"/"hardware" (an engine name).
ffmpeg::Args ParseQuery(const core::Query& query, const ffmpeg::Templates& templates);

// One picture (an H.264/H.265 key frame in Annex B form, or a JPEG) to a JPEG through the
// transcoder, as the query asks. Blocks for at most 10 s (the process is killed then): for
// the worker pool only.
Result<std::vector<uint8_t>> JPEGWithQuery(const std::vector<uint8_t>& picture,
                                           const core::Query& query);

// The command line's arguments with the picture given as the file `input` in place of the
// standard input ("-i -"); empty when the text does not split.
std::vector<std::string> TranscodeArgs(std::string_view command_line, const std::string& input);

}  // namespace vidaro::hardware

#endif  // VIDARO_MODULES_HARDWARE_HARDWARE_H_
