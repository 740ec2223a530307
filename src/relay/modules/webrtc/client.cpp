// The "webrtc" source scheme: the relay dials another server and receives its stream.
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "relay/core/json_parse.h"
#include "relay/core/net.h"
#include "relay/modules/streams/secret.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/webrtc/internal.h"
#include "relay/modules/webrtc/ws_client.h"
#include "relay/pkg/webrtc/medias.h"
#include "relay/pkg/webrtc/vendor.h"

namespace vidaro::webrtc {
namespace {

// The HTTP clients' time limit for one exchange.
constexpr auto kHttpLimit = std::chrono::seconds(5000);
// 1 << 20 is 1048576 bytes. Every HTTP call made here sets this limit, through Post or directly.
constexpr size_t kBodyLimit = 1 << 20;  // an answer is a few kilobytes

core::MediaPtr Wanted(const char* kind, const char* direction) {
  auto m = std::make_shared<core::Media>();
  m->Kind = kind;
  m->Direction = direction;
  return m;
}

// Marks the connection as one the relay dialed itself and records where it came from. `format`
// names the kind of peer, `protocol` the transport of the signaling and not of the media.
std::shared_ptr<Conn> NewClientConn(std::shared_ptr<rtc::PeerConnection> pc, std::string format,
                                    std::string protocol, std::string url) {
  auto conn = Conn::New(std::move(pc));
  conn->Mode = static_cast<uint8_t>(core::Mode::kActiveProducer);
  conn->FormatName = std::move(format);
  conn->Protocol = std::move(protocol);
  conn->URL = std::move(url);
  return conn;
}

// Blocks the calling thread until the answer is there or `limit` has passed. An HTTP error status
// still comes back as an answer, so a caller that cares must check it, as MilestoneClient does.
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

// One exchange: the offer goes out as the POST body and the response body is the answer. No
// channel stays open for later candidates, hence the complete offer. Success means the answer was
// accepted; unlike the WebSocket clients, this does not wait for the connection to come up.
Result<std::shared_ptr<core::Producer>> WhepClient(const std::string& url) {
  auto pc = PeerConnectionFactory(true);
  if (!pc.ok()) return pc.error();
  auto conn = NewClientConn(*pc, "webrtc", "http", url);
  auto offer = conn->CreateCompleteOffer({Wanted(core::kKindVideo, core::kDirectionRecvonly),
                                          Wanted(core::kKindAudio, core::kDirectionRecvonly)});
  if (!offer.ok()) return offer.error();
  // The status is not looked at: an error page fails as an answer.
  auto res = Post(url, "application/sdp", *offer, kHttpLimit);
  if (!res.ok()) return res.error();
  if (auto st = conn->SetAnswer(res->body); !st.ok()) return st.error();
  return std::shared_ptr<core::Producer>(conn);
}

// The same single exchange as WhepClient, but it asks for video alone and both descriptions travel
// as Base64.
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
  // Runs on the decoded text and before SetAnswer, which must be given the adjusted description
  // and not the one the device sent.
  auto fixed = FixCrealitySDP(*answer);
  if (!fixed.ok()) return fixed.error();
  if (auto st = conn->SetAnswer(*fixed); !st.ok()) return st.error();
  return std::shared_ptr<core::Producer>(conn);
}

// Three exchanges in a fixed order: a token, a session created with that token, whose reply
// carries the server's offer, and a PATCH that delivers the relay's answer to that session. The
// roles are the reverse of WhepClient's, so the relay creates no offer here.
Result<std::shared_ptr<core::Producer>> MilestoneClient(const std::string& base,
                                                        const Options& options) {
  auto token_res = Post(base + "/IDP/connect/token", "application/x-www-form-urlencoded",
                        MilestoneTokenForm(options), std::chrono::seconds(30));
  if (!token_res.ok()) return token_res.error();
  // Just 200 passes, here and for the two calls below; another success code such as 201 counts as
  // a failure too.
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
  // Not moved, because the PATCH below reuses the call with its token, content type and limits.
  auto session_res = core::FetchBlocking(call);
  if (!session_res.ok()) return session_res.error();
  if (session_res->status != 200) {
    return Error("milesone: create session: " + std::to_string(session_res->status) + " " +
                 session_res->reason);
  }
  auto session = UnmarshalMilestoneSession(session_res->body);
  if (!session.ok()) return session.error();
  // The offer has to be set before GetAnswer, since the answer is made in reply to it.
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

// How long a WebSocket source client waits for its peer: the dial, the answer and then the
// connection. A peer that accepts the WebSocket and never answers fails the source.
constexpr auto kDialTimeout = std::chrono::seconds(10);
// OpenIPCClient uses the same limit for the wait for the device's offer.
constexpr auto kAnswerTimeout = std::chrono::seconds(15);
// VidaroClient counts this from the moment the answer is in. KinesisClient and OpenIPCClient add
// it to the answer limit instead, so their whole exchange has 15 + 30 = 45 seconds.
constexpr auto kConnectTimeout = std::chrono::seconds(30);

// Completed once: by the connection's state, or by the channel's end.
struct Outcome {
  // Guards the fields below: the connection's listener writes them while the client's loop reads
  // them.
  std::mutex mu;
  bool done = false;
  Status result;
  std::vector<std::string> candidates;  // local lines still to send

  // The first result wins: once the connection is up, a channel that fails afterwards no longer
  // turns success into an error. Takes `mu` itself, so a caller must not hold it; the client loops
  // end their locked block before they call this.
  void Complete(Status s) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    result = std::move(s);
  }
};

// The connection's first settled state, and the local candidates still to send.
template <class C>
std::shared_ptr<Outcome> WatchOutcome(C& conn) {
  auto outcome = std::make_shared<Outcome>();
  // The listener shares ownership of the outcome, because it stays with the connection after the
  // client function has returned.
  conn.Listen([outcome](const Event& e) {
    if (auto* s = std::get_if<rtc::PeerConnectionState>(&e)) {
      // Neither state settles anything, so the wait goes on; states other than these and
      // kConnected count as failure.
      if (*s == rtc::PeerConnectionState::kConnecting || *s == rtc::PeerConnectionState::kNew)
        return;
      if (*s == rtc::PeerConnectionState::kConnected) {
        outcome->Complete({});
      } else {
        outcome->Complete(Error(std::string("webrtc: ") + rtc::PeerConnectionStateName(*s)));
      }
    } else if (auto* c = std::get_if<rtc::Candidate>(&e)) {
      // Queued rather than sent from here: the client's loop does the sending, so it can hold
      // candidates back until the peer may have them.
      std::lock_guard lock(outcome->mu);
      outcome->candidates.push_back(c->Line());
    }
  });
  return outcome;
}

// The relay offers, the peer answers, and candidates pass both ways over the WebSocket until the
// connection settles. It blocks its thread throughout and returns a producer only when the
// connection is up.
Result<std::shared_ptr<core::Producer>> VidaroClient(const std::string& url) {
  auto channel = WsChannel::Dial(url, kDialTimeout);
  if (!channel.ok()) return channel.error();
  auto& ws = **channel;
  auto pc = PeerConnectionFactory(true);
  if (!pc.ok()) return pc.error();
  auto conn = NewClientConn(*pc, "webrtc", "ws", url);
  // From here on an early exit has to go through this, so that the connection is closed and not
  // merely dropped.
  auto fail = [&](Error e) -> Result<std::shared_ptr<core::Producer>> {
    (void)conn->Close();
    return e;
  };
  // Listening starts before the offer is made, so no state or candidate that the offer sets off is
  // missed.
  auto outcome = WatchOutcome(*conn);
  auto offer = conn->CreateOffer({Wanted(core::kKindVideo, core::kDirectionRecvonly),
                                  Wanted(core::kKindAudio, core::kDirectionRecvonly),
                                  Wanted(core::kKindAudio, core::kDirectionSendonly)});
  if (!offer.ok()) return fail(offer.error());
  // The offer leaves first; candidates found meanwhile wait in `outcome` until the loop below
  // sends them.
  ws.Send(nlohmann::json{{"type", "webrtc/offer"}, {"value", *offer}}.dump());

  auto send_candidates = [&] {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(outcome->mu);
      // Swapping empties the queue under the lock and lets the sends run without it, so the
      // listener is not held up by the channel.
      lines.swap(outcome->candidates);
    }
    for (auto& line : lines) {
      ws.Send(nlohmann::json{{"type", "webrtc/candidate"}, {"value", line}}.dump());
    }
  };
  auto handle = [&](const std::string& text, bool want_answer) -> Status {
    auto parsed = core::ParseJson(text);
    // Text that is not a JSON object leaves `type` and `value` empty: that fails the dial while
    // the answer is awaited and is ignored afterwards.
    const nlohmann::json j = parsed.ok() ? std::move(*parsed) : nlohmann::json();
    std::string type, value;
    if (j.is_object()) {
      if (auto t = j.find("type"); t != j.end() && t->is_string()) type = t->get<std::string>();
      if (auto v = j.find("value"); v != j.end() && v->is_string()) value = v->get<std::string>();
    }
    if (want_answer) {
      // The first message has to be the answer; any other type, a candidate included, ends the
      // dial, with the peer's `value` as the reason.
      if (type != "webrtc/answer") return Error("wrong answer: " + value);
      return conn->SetAnswer(value);
    }
    // An empty value is skipped, and a candidate that cannot be added is not fatal, since another
    // one may still connect.
    if (type == "webrtc/candidate" && !value.empty()) (void)conn->pc()->AddIceCandidate(value);
    return {};
  };

  // The answer.
  const auto answer_end = std::chrono::steady_clock::now() + kAnswerTimeout;
  bool answered = false;
  while (!answered) {
    send_candidates();
    ws.Run(std::chrono::milliseconds(50));
    auto msgs = ws.Take();
    // One batch may hold the answer and candidates behind it: for [answer, candidate] the first
    // goes through as the answer and the second as a candidate, so nothing taken from the channel
    // is lost.
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (!answered) {
        if (auto st = handle(msgs[i], true); !st.ok()) return fail(st.error());
        answered = true;
      } else {
        (void)handle(msgs[i], false);
      }
    }
    // Comes before the checks below, so an answer that arrived just before the channel failed or
    // the time ran out still counts.
    if (answered) break;
    if (!ws.Failed().ok()) return fail(ws.Failed().error());
    if (std::chrono::steady_clock::now() > answer_end) {
      return fail(Error("webrtc: no answer from " + url));
    }
  }
  // Candidates both ways until the connection is up or gives up.
  const auto connect_end = std::chrono::steady_clock::now() + kConnectTimeout;
  for (;;) {
    {
      std::lock_guard lock(outcome->mu);
      // The only way out of the loop. Failures and the time limit below do not leave directly but
      // complete the outcome, and the next round sees it here.
      if (outcome->done) break;
    }
    if (!ws.Failed().ok()) outcome->Complete(ws.Failed());
    if (std::chrono::steady_clock::now() > connect_end) {
      outcome->Complete(Error("webrtc: not connected within the time limit: " + url));
    }
    send_candidates();
    ws.Run(std::chrono::milliseconds(50));
    for (const auto& m : ws.Take()) (void)handle(m, false);
  }
  // The channel carried only the signaling; the connection no longer needs it once the outcome is
  // settled.
  ws.Close();
  Status result;
  {
    // The listener may still be running on another thread, so the result is copied under the lock.
    std::lock_guard lock(outcome->mu);
    result = outcome->result;
  }
  if (!result.ok()) return fail(result.error());
  return std::shared_ptr<core::Producer>(conn);
}

// Declared ahead because IceServersOption needs it before its definition further down.
std::string FirstOption(const Options& o, const char* key);

using OfferMaker = std::function<Result<std::string>(Conn& conn)>;

std::vector<rtc::IceServer> IceServersOption(const Options& options) {
  std::vector<rtc::IceServer> out;
  const std::string text = FirstOption(options, "ice_servers");
  // No option means no ICE servers, the same outcome as a list that cannot be decoded, so a bad
  // list does not fail the source by itself.
  if (text.empty()) return out;
  auto servers = UnmarshalICEServers(text);
  if (!servers.ok()) return out;  // a list that does not decode: none
  for (auto& s : *servers) out.push_back({s.urls, s.username, s.credential});
  return out;
}

// Kinesis style channels: requests with Base64 payloads, answers and candidates back.
Result<std::shared_ptr<core::Producer>> KinesisClient(const std::string& url,
                                                      const Options& options,
                                                      const std::string& format,
                                                      const OfferMaker& make_offer) {
  auto channel = WsChannel::Dial(url, kDialTimeout);
  if (!channel.ok()) return channel.error();
  auto& ws = **channel;
  auto pc = FreshPeerConnection(IceServersOption(options));
  if (!pc.ok()) return pc.error();
  // Empty when the option is missing; it goes into every request sent below, the offer and the
  // candidates alike.
  const std::string recipient = FirstOption(options, "client_id");
  auto conn = NewClientConn(*pc, format, "ws", url);
  auto outcome = WatchOutcome(*conn);
  std::string value;
  // A caller's maker returns the finished payload, ready to send; without one the default asks for
  // video and audio and wraps the offer as a session description.
  if (make_offer) {
    auto v = make_offer(*conn);
    if (!v.ok()) return v.error();
    value = *v;
  } else {
    auto offer = conn->CreateOffer({Wanted(core::kKindVideo, core::kDirectionRecvonly),
                                    Wanted(core::kKindAudio, core::kDirectionRecvonly)});
    if (!offer.ok()) return offer.error();
    value = MarshalSessionDescription("offer", *offer);
  }
  ws.Send(MarshalKinesisRequest("SDP_OFFER", recipient, value));
  // Candidates go out only after the offer: the loop below sends them.
  bool answered = false;
  const auto answer_end = std::chrono::steady_clock::now() + kAnswerTimeout;
  // Both limits start now, so a quick answer leaves more time for connecting: answered after 5
  // seconds, the connection has 40 left.
  const auto connect_end = std::chrono::steady_clock::now() + kAnswerTimeout + kConnectTimeout;
  for (;;) {
    {
      std::lock_guard lock(outcome->mu);
      if (outcome->done) break;
    }
    const auto now = std::chrono::steady_clock::now();
    // Several of these may hold in the same round; the first to complete the outcome supplies the
    // error, so a missing answer is reported ahead of a channel failure.
    if (!answered && now > answer_end) outcome->Complete(Error("webrtc: no answer from " + url));
    if (now > connect_end) outcome->Complete(Error("webrtc: not connected within the time limit"));
    if (!ws.Failed().ok()) outcome->Complete(ws.Failed());
    std::vector<std::string> lines;
    {
      std::lock_guard lock(outcome->mu);
      lines.swap(outcome->candidates);
    }
    for (const auto& line : lines) {
      // Each candidate is sent with the media id "0" and the line index 0, whichever media it was
      // found for.
      ws.Send(
          MarshalKinesisRequest("ICE_CANDIDATE", recipient,
                                rtc::CandidateInitJson({line, std::string("0"), uint16_t(0), {}})));
    }
    ws.Run(std::chrono::milliseconds(50));
    for (const auto& text : ws.Take()) {
      auto r = UnmarshalKinesisResponse(text);
      if (r.kind == KinesisRead::kSkip) continue;  // keep-alives and fragments
      if (r.kind == KinesisRead::kError) {
        // The peer's own error text becomes the result, unless the outcome is already settled, and
        // the rest of the batch is dropped.
        outcome->Complete(Error(r.error));
        break;
      }
      if (r.response.type == "SDP_ANSWER") {
        if (auto sd = UnmarshalSessionDescription(r.response.payload); sd.ok()) {
          (void)conn->SetAnswer(sd->sdp);
        }
        answered = true;
      } else if (r.response.type == "ICE_CANDIDATE") {
        // A candidate that does not decode, or is empty, is passed over and the exchange goes on.
        if (auto line = CandidateFromInit(r.response.payload); line.ok() && !line->empty()) {
          (void)conn->pc()->AddIceCandidate(*line);
        }
      }
    }
  }
  ws.Close();
  Status result;
  {
    std::lock_guard lock(outcome->mu);
    result = outcome->result;
  }
  if (!result.ok()) {
    (void)conn->Close();  // nothing else holds it
    return result.error();
  }
  return std::shared_ptr<core::Producer>(conn);
}

// Kinesis signaling with its own offer: video only, in a payload that SwitchbotOffer builds from
// the SDP and the source's options. The lambda may hold `options` by reference because
// KinesisClient calls it before returning.
Result<std::shared_ptr<core::Producer>> SwitchbotClient(const std::string& url,
                                                        const Options& options) {
  return KinesisClient(
      url, options, "webrtc/switchbot", [&options](Conn& conn) -> Result<std::string> {
        auto offer = conn.CreateOffer({Wanted(core::kKindVideo, core::kDirectionRecvonly)});
        if (!offer.ok()) return offer.error();
        return SwitchbotOffer(*offer, options);
      });
}

// Asks the given HTTP address where to connect, then hands over to KinesisClient with the
// signaling URL from the reply. A transport failure, a reply that does not decode or a result
// other than "ok" ends it before any WebSocket is dialed.
Result<std::shared_ptr<core::Producer>> WyzeClient(const std::string& url) {
  core::HttpCall call;
  call.url = url;
  call.timeout = std::chrono::seconds(5);
  call.body_limit = kBodyLimit;
  auto res = core::FetchBlocking(std::move(call));
  if (!res.ok()) return res.error();
  auto reply = UnmarshalWyzeReply(res->body);
  if (!reply.ok()) return reply.error();
  if (reply->result != "ok") return Error("wyse: wrong result: " + reply->result);
  // Shaped like options parsed from a source text, so KinesisClient reads the client id and the
  // server list the same way for both.
  Options options = {{"client_id", {reply->client_id}}, {"ice_servers", {reply->servers}}};
  return KinesisClient(reply->signaling_url, options, "webrtc/wyze", nullptr);
}

// OpenIPC devices make the offer; the client answers and trickles its candidates after that.
Result<std::shared_ptr<core::Producer>> OpenIPCClient(const std::string& url,
                                                      const Options& options) {
  auto channel = WsChannel::Dial(url, kDialTimeout);
  if (!channel.ok()) return channel.error();
  auto& ws = **channel;
  auto pc = FreshPeerConnection(IceServersOption(options));
  if (!pc.ok()) return pc.error();
  auto conn = NewClientConn(*pc, "webrtc/openipc", "ws", url);
  auto outcome = WatchOutcome(*conn);
  // Set once the relay's answer has been sent; until then the loop keeps local candidates queued.
  bool answered = false;
  const auto offer_end = std::chrono::steady_clock::now() + kAnswerTimeout;
  const auto connect_end = offer_end + kConnectTimeout;
  // Stricter than VidaroClient's: an error from any message, a bad candidate included, is returned
  // and the loop ends the source with it. Replies of other kinds are ignored.
  auto handle = [&](const std::string& text) -> Status {
    auto reply = UnmarshalOpenIPCReply(text);
    if (!reply.ok()) return reply.error();
    if (reply->reply == "webrtc_answer") {
      auto sd = UnmarshalSessionDescription(reply->data);
      if (!sd.ok()) return sd.error();
      // Despite the reply's name, its data is the device's offer: it is set as the remote offer,
      // and GetAnswer then makes the relay's side.
      if (auto st = conn->SetOffer(sd->sdp); !st.ok()) return st;
      auto answer = conn->GetAnswer();
      if (!answer.ok()) return answer.error();
      ws.Send(MarshalOpenIPCRequest(*answer, "answer"));
      answered = true;
    } else if (reply->reply == "webrtc_candidate") {
      auto line = CandidateFromInit(reply->data);
      if (!line.ok()) return line.error();
      return conn->pc()->AddIceCandidate(*line);
    }
    return {};
  };
  for (;;) {
    {
      std::lock_guard lock(outcome->mu);
      if (outcome->done) break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!answered && now > offer_end) outcome->Complete(Error("webrtc: no offer from " + url));
    if (now > connect_end) outcome->Complete(Error("webrtc: not connected within the time limit"));
    if (!ws.Failed().ok()) outcome->Complete(ws.Failed());
    // Candidates found before the answer is sent stay in `outcome` and go out in the first round
    // after it.
    if (answered) {
      std::vector<std::string> lines;
      {
        std::lock_guard lock(outcome->mu);
        lines.swap(outcome->candidates);
      }
      for (const auto& line : lines) ws.Send(MarshalOpenIPCRequest(line, "candidate"));
    }
    ws.Run(std::chrono::milliseconds(50));
    for (const auto& text : ws.Take()) {
      if (auto st = handle(text); !st.ok()) {
        // The messages behind the failed one are dropped; the next round sees the settled outcome
        // and leaves.
        outcome->Complete(st);
        break;
      }
    }
  }
  ws.Close();
  Status result;
  {
    std::lock_guard lock(outcome->mu);
    result = outcome->result;
  }
  if (!result.ok()) {
    (void)conn->Close();
    return result.error();
  }
  return std::shared_ptr<core::Producer>(conn);
}

// A repeated option counts once: "#format=a#format=b" yields "a". A missing one yields an empty
// text, so callers cannot tell it from an option given without a value.
std::string FirstOption(const Options& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->second.empty() ? "" : it->second.front();
}

Result<std::shared_ptr<core::Producer>> ChooseClient(const std::string& source) {
  std::string rest = source.substr(source.find(':') + 1);  // after "webrtc:"
  const size_t hash = rest.find('#');
  const std::string url = rest.substr(0, hash);
  Options options;
  // `rest` still begins with the URL, so the URL becomes a key of its own among the options; the
  // clients look up options by name and pass over it.
  if (hash != std::string::npos) options = streams::ParseQuery(rest);
  const size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return Error("unsupported url: " + url);
  const std::string scheme = url.substr(0, colon);
  const std::string format = FirstOption(options, "format");
  if (scheme == "ws" || scheme == "wss") {
    // Formats are matched per scheme: an unknown one, or one that belongs to http such as
    // "milestone", falls through to VidaroClient here and to WhepClient in the branch below.
    if (format == "kinesis") return KinesisClient(url, options, "webrtc/kinesis", nullptr);
    if (format == "switchbot") return SwitchbotClient(url, options);
    if (format == "openipc") return OpenIPCClient(url, options);
    return VidaroClient(url);
  }
  if (scheme == "http" || scheme == "https") {
    if (format == "milestone") return MilestoneClient(url, options);
    if (format == "creality") return CrealityClient(url);
    if (format == "wyze") return WyzeClient(url);
    return WhepClient(url);
  }
  return Error("unsupported url: " + url);
}

}  // namespace

// The clients' errors name the URL they were given, user information and all: masked on their
// way out (into a 500 body and the event log).
Result<std::shared_ptr<core::Producer>> StreamsHandler(const std::string& source) {
  auto made = ChooseClient(source);
  // Only the text is masked; the error's kind is passed on, so callers can still tell failures
  // apart by it.
  if (!made.ok()) return Error(streams::MaskCredentials(made.error().text()), made.error().kind());
  return made;
}

}  // namespace vidaro::webrtc
