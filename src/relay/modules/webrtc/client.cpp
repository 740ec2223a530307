// The "webrtc" source scheme: the relay dials another server and receives its stream.
#include <chrono>

#include "relay/core/net.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/webrtc/internal.h"
#include "relay/pkg/webrtc/vendor.h"

namespace vidaro::webrtc {
namespace {

// The HTTP clients' time limit for one exchange.
constexpr auto kHttpLimit = std::chrono::seconds(5000);
constexpr size_t kBodyLimit = 1 << 20;  // an answer is a few kilobytes

core::MediaPtr Wanted(const char* kind, const char* direction) {
  auto m = std::make_shared<core::Media>();
  m->Kind = kind;
  m->Direction = direction;
  return m;
}

std::shared_ptr<Conn> NewClientConn(std::shared_ptr<rtc::PeerConnection> pc, std::string format,
                                    std::string protocol, std::string url) {
  auto conn = Conn::New(std::move(pc));
  conn->Mode = static_cast<uint8_t>(core::Mode::kActiveProducer);
  conn->FormatName = std::move(format);
  conn->Protocol = std::move(protocol);
  conn->URL = std::move(url);
  return conn;
}

Result<core::HttpAnswer> Post(const std::string& url, std::string content_type, std::string body,
                              std::chrono::milliseconds limit) {
  core::HttpCall call;
  call.method = "POST";
  call.url = url;
  call.header.Set("Content-Type", std::move(content_type));
  call.body = std::move(body);
  call.timeout = limit;
  call.body_limit = kBodyLimit;
  return core::FetchBlocking(std::move(call));
}

Result<std::shared_ptr<core::Producer>> WhepClient(const std::string& url) {
  auto pc = PeerConnectionFactory(true);
  if (!pc.ok()) return pc.error();
  auto conn = NewClientConn(*pc, "webrtc", "http", url);
  auto offer = conn->CreateCompleteOffer(
      {Wanted(core::kKindVideo, core::kDirectionRecvonly), Wanted(core::kKindAudio, core::kDirectionRecvonly)});
  if (!offer.ok()) return offer.error();
  // The status is not looked at: an error page fails as an answer.
  auto res = Post(url, "application/sdp", *offer, kHttpLimit);
  if (!res.ok()) return res.error();
  if (auto st = conn->SetAnswer(res->body); !st.ok()) return st.error();
  return std::shared_ptr<core::Producer>(conn);
}

Result<std::shared_ptr<core::Producer>> CrealityClient(const std::string& url) {
  auto pc = PeerConnectionFactory(true);
  if (!pc.ok()) return pc.error();
  auto conn = NewClientConn(*pc, "webrtc/creality", "http", url);
  auto offer = conn->CreateCompleteOffer({Wanted(core::kKindVideo, core::kDirectionRecvonly)});
  if (!offer.ok()) return offer.error();
  auto res = Post(url, "plain/text", OfferToB64(*offer), kHttpLimit);
  if (!res.ok()) return res.error();
  auto answer = AnswerFromB64(res->body);
  if (!answer.ok()) return answer.error();
  auto fixed = FixCrealitySDP(*answer);
  if (!fixed.ok()) return fixed.error();
  if (auto st = conn->SetAnswer(*fixed); !st.ok()) return st.error();
  return std::shared_ptr<core::Producer>(conn);
}

Result<std::shared_ptr<core::Producer>> MilestoneClient(const std::string& base,
                                                        const Options& options) {
  auto token_res = Post(base + "/IDP/connect/token", "application/x-www-form-urlencoded",
                        MilestoneTokenForm(options), std::chrono::seconds(30));
  if (!token_res.ok()) return token_res.error();
  if (token_res->status != 200) {
    return Error("milesone: authentication failed: " + std::to_string(token_res->status) + " " +
                 token_res->reason);
  }
  auto token = MilestoneToken(token_res->body);
  if (!token.ok()) return token.error();

  auto pc = FreshPeerConnection({});
  if (!pc.ok()) return pc.error();
  auto conn = NewClientConn(*pc, "webrtc/milestone", "http", base);

  core::HttpCall call;
  call.method = "POST";
  call.url = base + "/REST/v1/WebRTC/Session";
  call.header.Set("Authorization", "Bearer " + *token);
  call.header.Set("Content-Type", "application/json");
  call.body = MilestoneSessionRequest(options);
  call.timeout = std::chrono::seconds(30);
  call.body_limit = kBodyLimit;
  auto session_res = core::FetchBlocking(call);
  if (!session_res.ok()) return session_res.error();
  if (session_res->status != 200) {
    return Error("milesone: create session: " + std::to_string(session_res->status) + " " +
                 session_res->reason);
  }
  auto session = UnmarshalMilestoneSession(session_res->body);
  if (!session.ok()) return session.error();
  if (auto st = conn->SetOffer(session->offer); !st.ok()) return st.error();
  auto answer = conn->GetAnswer();
  if (!answer.ok()) return answer.error();

  call.method = "PATCH";
  call.url = base + "/REST/v1/WebRTC/Session/" + session->session_id;
  call.body = MilestoneAnswerRequest(*answer);
  auto patch = core::FetchBlocking(std::move(call));
  if (!patch.ok()) return patch.error();
  if (patch->status != 200) {
    return Error("milesone: patch session: " + std::to_string(patch->status) + " " + patch->reason);
  }
  return std::shared_ptr<core::Producer>(conn);
}

std::string FirstOption(const Options& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace

Result<std::shared_ptr<core::Producer>> StreamsHandler(const std::string& source) {
  std::string rest = source.substr(source.find(':') + 1);  // after "webrtc:"
  const size_t hash = rest.find('#');
  const std::string url = rest.substr(0, hash);
  Options options;
  if (hash != std::string::npos) options = streams::ParseQuery(rest);
  const size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return Error("unsupported url: " + url);
  const std::string scheme = url.substr(0, colon);
  const std::string format = FirstOption(options, "format");
  if (scheme == "ws" || scheme == "wss") {
    return Error("webrtc: signalling over WebSocket is not available in this build: " + url);
  }
  if (scheme == "http" || scheme == "https") {
    if (format == "milestone") return MilestoneClient(url, options);
    if (format == "creality") return CrealityClient(url);
    if (format == "wyze") {
      return Error("webrtc: signalling over WebSocket is not available in this build: " + url);
    }
    return WhepClient(url);
  }
  return Error("unsupported url: " + url);
}

}  // namespace vidaro::webrtc
