// What a connection adds to every RTSP request and answer it sends.
#ifndef VIDARO_PKG_RTSP_MESSAGES_H_
#define VIDARO_PKG_RTSP_MESSAGES_H_

#include <string>

#include "relay/pkg/tcp/auth.h"
#include "relay/pkg/tcp/message.h"

namespace vidaro::rtsp {

// What a connection keeps to complete its outgoing messages.
struct MessageState {
  int sequence = 0;     // last CSeq sent
  std::string session;  // "" = none
};

// WriteRequest's completion: protocol, the next CSeq (stored back), authorization (the
// host quirk also rewrites the connection's own address when given), Session, Content-Length.
void CompleteRequest(tcp::Request& req, MessageState& state, const tcp::Auth* auth,
                     tcp::Url* conn_url = nullptr);
// WriteResponse's completion: protocol and "200 OK", the answered CSeq, Session (with
// ";timeout=60" on a SETUP answer), Content-Length.
void CompleteResponse(tcp::Response& res, const MessageState& state);

}  // namespace vidaro::rtsp

#endif  // VIDARO_PKG_RTSP_MESSAGES_H_
