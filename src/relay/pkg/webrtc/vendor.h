#ifndef VIDARO_PKG_WEBRTC_VENDOR_H_
#define VIDARO_PKG_WEBRTC_VENDOR_H_

// The messages of the camera services' signalling, written and read as their services do.
// Readers return an error on anything they cannot take, never throw.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "relay/core/bytes.h"

namespace vidaro::webrtc {

using Options = std::map<std::string, std::vector<std::string>>;

// Standard Base64 with padding; decoding refuses anything else.
using core::DecodeBase64;
using core::EncodeBase64;

// {"type": "offer"|"answer", "sdp": text}.
std::string MarshalSessionDescription(std::string_view type, std::string_view sdp);
struct SessionDescriptionJSON {
  std::string type;
  std::string sdp;
};
tiltara::Result<SessionDescriptionJSON> UnmarshalSessionDescription(std::string_view text);

// The "candidate" line of a candidate-init record.
tiltara::Result<std::string> CandidateFromInit(std::string_view text);

// Kinesis style channels: requests carry their payload in Base64.
std::string MarshalKinesisRequest(std::string_view action, std::string_view recipient,
                                  std::string_view payload);
struct KinesisResponse {
  std::string type;
  std::string payload;
};
// A response that is empty or cut short is kSkip: the channel goes on reading.
struct KinesisRead {
  enum Kind { kOk, kSkip, kError } kind = kOk;
  KinesisResponse response;
  std::string error;
};
KinesisRead UnmarshalKinesisResponse(std::string_view text);

// The Switchbot offer payload; resolution 1 for "sd", else 0.
std::string SwitchbotOffer(std::string_view sdp, const Options& options);

// OpenIPC: {"data", "req"} out, {"data" (raw), "reply"} in.
std::string MarshalOpenIPCRequest(std::string_view data, std::string_view req);
struct OpenIPCReply {
  std::string reply;
  std::string data;  // raw JSON
};
tiltara::Result<OpenIPCReply> UnmarshalOpenIPCReply(std::string_view text);

struct WyzeReply {
  std::string client_id;
  std::string cam;
  std::string result;
  std::string servers;  // raw JSON
  std::string signaling_url;
};
tiltara::Result<WyzeReply> UnmarshalWyzeReply(std::string_view text);

// Milestone: the token form, the session request and reply, the answer request.
std::string MilestoneTokenForm(const Options& options);
tiltara::Result<std::string> MilestoneToken(std::string_view body);
std::string MilestoneSessionRequest(const Options& options);
struct MilestoneSession {
  std::string session_id;
  std::string offer;  // the server's offer SDP
};
tiltara::Result<MilestoneSession> UnmarshalMilestoneSession(std::string_view body);
std::string MilestoneAnswerRequest(std::string_view answer);

// Creality: the offer goes out as Base64 of {"sdp", "type"}, the answer comes back the same way.
std::string OfferToB64(std::string_view offer);
tiltara::Result<std::string> AnswerFromB64(std::string_view body);
// Drops the first format of the first media with its rtpmap and fmtp lines, and every
// "x-google" line.
tiltara::Result<std::string> FixCrealitySDP(std::string_view answer);

}  // namespace vidaro::webrtc

#endif  // VIDARO_PKG_WEBRTC_VENDOR_H_
