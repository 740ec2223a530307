// An RTSP connection's requests, answers and messages as trace events, secrets hidden.
#ifndef VIDARO_MODULES_RTSP_TRACE_H_
#define VIDARO_MODULES_RTSP_TRACE_H_

#include <any>
#include <string>

#include "relay/core/listener.h"
#include "relay/modules/app/event_log.h"
#include "relay/pkg/tcp/message.h"
#include "relay/pkg/tcp/url.h"

namespace vidaro::rtsp {

// A connection's requests, answers and (on a pull) other events as trace events of `events`,
// "[rtsp] <side> request:" and so on, secrets hidden; none when the logger leaves out traces.
inline core::EventFunc TraceListener(app::Logger events, std::string side, bool texts) {
  if (!events.Trace().enabled()) return nullptr;
  return [events, side = std::move(side), texts](const std::any& v) {
    if (auto* req = std::any_cast<tcp::Request>(&v)) {
      events.Trace().Msg("[rtsp] " + side + " request:\n" + req->LogString());
    } else if (auto* res = std::any_cast<tcp::Response>(&v)) {
      events.Trace().Msg("[rtsp] " + side + " response:\n" + res->LogString());
    } else if (auto* text = std::any_cast<std::string>(&v); text != nullptr && texts) {
      events.Trace().Msg("[rtsp] " + side + " msg: " + tcp::MaskCredentials(*text));
    }
  };
}

}  // namespace vidaro::rtsp

#endif  // VIDARO_MODULES_RTSP_TRACE_H_
