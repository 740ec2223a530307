#ifndef VIDARO_MODULES_FFMPEG_FFMPEG_H_
#define VIDARO_MODULES_FFMPEG_FFMPEG_H_

// The "ffmpeg" source module.

#include <string>

#include "common/error.h"
#include "relay/core/http.h"

namespace vidaro::core {
class Registry;
}

// The "ffmpeg" source: rewritten into an "exec" source that runs the transcoder, and the route
// "api/ffmpeg".
namespace vidaro::ffmpeg {

void Init(core::Registry& registry);

// The rewrite of an "ffmpeg:" source into an "exec:" one. Fails when the source text would add
// arguments or options to the transcoder's command line.
tiltara::Result<std::string> Redirect(const std::string& source);

// The transcoder program: beside the running program, in its "ffmpeg" folder, or "ffmpeg" (found
// on the search path). In double quotes when the path holds a blank.
std::string GetFfmpegPath();

// The source "api/ffmpeg" plays for its query items "file", "live", "text" and "voice": the first
// of the three given non-empty decides, and a value it refuses gives "" (no source).
std::string ApiSource(const core::Query& query);

// The transcoder's version text (cached after the first probe, a failure included).
tiltara::Result<std::string> Version();

}  // namespace vidaro::ffmpeg

#endif  // VIDARO_MODULES_FFMPEG_FFMPEG_H_
