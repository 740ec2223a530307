// Completing outgoing RTSP requests and answers: CSeq, authorization, Session, Content-Length.
#include "relay/pkg/rtsp/messages.h"

namespace vidaro::rtsp {

// Fills in the protocol, CSeq, Session and Content-Length just before a message goes out, with
// MessageState carrying the count and session between calls. Requests advance the count, while
// answers only read the state and take their CSeq from the request they point to.
void CompleteRequest(tcp::Request& req, MessageState& state, const tcp::Auth* auth,
                     tcp::Url* conn_url) {
  if (req.Proto.empty()) req.Proto = "RTSP/1.0";
  state.sequence++;
  req.header.SetVerbatim("CSeq", std::to_string(state.sequence));
  if (auth != nullptr) {
    auth->Write(req);
    if (conn_url != nullptr) auth->RewriteHost(*conn_url);
  }
  if (!state.session.empty()) req.header.Set("Session", state.session);
  if (req.Body) req.header.Set("Content-Length", std::to_string(req.Body->size()));
}

void CompleteResponse(tcp::Response& res, const MessageState& state) {
  if (res.Proto.empty()) res.Proto = "RTSP/1.0";
  if (res.Status.empty()) res.Status = "200 OK";
  if (res.request != nullptr) {
    if (std::string seq = res.request->header.Get("CSeq"); !seq.empty()) {
      res.header.Set("CSeq", seq);
    }
  }
  if (!state.session.empty()) {
    // Works on a copy, so the timeout suffix never enters the stored session that later requests
    // send back.
    std::string session = state.session;
    if (res.request != nullptr && res.request->Method == "SETUP") session += ";timeout=60";
    res.header.Set("Session", session);
  }
  // A body that is present but empty still gets a length of 0.
  if (res.Body) res.header.Set("Content-Length", std::to_string(res.Body->size()));
}

}  // namespace vidaro::rtsp
