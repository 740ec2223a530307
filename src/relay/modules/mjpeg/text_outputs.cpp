#include "relay/modules/mjpeg/text_outputs.h"

#include "relay/core/http.h"
#include "relay/modules/app/app.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/pkg/ascii/ascii.h"
#include "relay/pkg/mjpeg/consumer.h"
#include "relay/pkg/y4m/stream.h"

namespace vidaro::mjpeg {

void ApiStreamY4M(core::ResponseWriter& w, const core::Request& r) {
  auto stream = streams::Get(r.QueryValue("src"));
  if (!stream) return core::HttpError(w, "stream not found", 404);
  auto cons = std::make_shared<y4m::Consumer>();
  cons->WithRequest(r);
  if (Status st = stream->AddConsumer(cons); !st) {
    app::GetLogger("mjpeg").Error().Err(st).Caller().Msg("");
    return;
  }
  (void)cons->WriteTo(w);
  stream->RemoveConsumer(cons);
}

void OutputAscii(core::ResponseWriter& w, const core::Request& r, Consumer& cons) {
  cons.FormatName = "ascii";
  ascii::Writer text(w, r.QueryValue("color"), r.QueryValue("back"), r.QueryValue("text"));
  (void)cons.WriteTo(text);
}

}  // namespace vidaro::mjpeg
