// "api/webrtc": one complete offer and one complete answer per request, and WHIP sessions.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "app/log.h"
#include "relay/core/net.h"
#include "relay/modules/streams/stream.h"
#include "relay/modules/streams/streams.h"
#include "relay/modules/webrtc/internal.h"
#include "relay/pkg/webrtc/vendor.h"

namespace vidaro::webrtc {

using tiltara::app::Log;

namespace {

// Answers SDP offers sent by HTTP POST and manages the sessions that such a request can open.
// SyncHandler routes by method and query: "src" goes through ExchangeSDP, where the offer's media
// decide whether the peer views or publishes, while "dst" makes the peer a producer and gives it
// an id. The id maps to its Conn in WhipSessions, guarded by whip_mu, until a DELETE or the closed
// state takes it out. Blocking SDP work runs inside core::OffIo, and its results come back through
// locals of the awaiting coroutine. The lock is never held while a connection is closed or a
// stream is changed.
std::mutex whip_mu;
// Callers hold whip_mu for the whole use of the returned reference. The map is allocated once and
// never destroyed, so a close event that arrives during process exit still finds a live map.
std::map<std::string, std::shared_ptr<Conn>>& WhipSessions() {
  static auto* m = new std::map<std::string, std::shared_ptr<Conn>>();
  return *m;
}

// The id is the clock reading in base 36, bumped past the last one given out, so ids strictly rise
// within the process even if the clock steps back. It tells sessions apart and is readable from
// the time, so it is no random token.
std::string NewSessionID() {
  uint64_t n = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  static std::mutex mu;
  static uint64_t last = 0;
  {
    // Two sessions in the same nanosecond still get ids of their own.
    std::lock_guard lock(mu);
    if (n <= last) n = last + 1;
    last = n;
  }
  std::string out;
  // Digits come out lowest first and are reversed afterwards: 37 gives "1" for 37 % 36, then "1"
  // for the remaining 1, so "11". The do-while lets 0 still yield "0".
  do {
    out += "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
    n /= 36;
  } while (n);
  std::reverse(out.begin(), out.end());
  return out;
}

// Drops parameters and letter case so that the handlers can compare with plain equality:
// "Application/SDP; charset=utf-8" becomes "application/sdp". A missing header stays an empty
// string, which matches none of the known types.
std::string MediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string out(t);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding, where a plus is a space and a literal plus has to come as %2B: "a%2Bb+c" gives
// "a+b c", since 2 * 16 + 11 = 43 is the code of '+'. A percent sign without two hex digits after
// it fails the whole text.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) {
        return Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in a form body.
Result<std::string> FormValue(std::string_view body, std::string_view key) {
  std::optional<std::string> found;
  // The bound is inclusive and i moves past each '&', so the last pair, which has no '&' after it,
  // ends the loop by setting i to size + 1. An empty body makes one pass with an empty pair.
  for (size_t i = 0; i <= body.size();) {
    size_t j = body.find('&', i);
    if (j == std::string_view::npos) j = body.size();
    std::string_view pair = body.substr(i, j - i);
    i = j + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Pairs are decoded even after the key has been found, so a bad escape anywhere in the body is
    // an error. A key without '=' counts as having an empty value, and a key that is absent also
    // gives an empty text.
    auto k = Unescape(pair.substr(0, eq));
    if (!k.ok()) return k.error();
    auto v = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!v.ok()) return v.error();
    if (!found && *k == key) found = *v;
  }
  return found.value_or("");
}

void Reply(core::ResponseWriter& w, int status, const std::string& content_type,
           const std::string& body) {
  w.Header().Set("Content-Type", content_type);
  w.WriteHeader(status);
  (void)w.Write(body);
}

// Takes the connection off its stream once it reports closed. The callback is stored with the
// connection, so it holds weak references: a strong one to the connection would be a cycle that
// keeps it alive. A non-empty whip_id also drops the session entry and silences the log lines.
void ListenForClose(const std::shared_ptr<Conn>& conn, std::shared_ptr<streams::Stream> stream,
                    bool consumer, std::string whip_id) {
  std::weak_ptr<streams::Stream> ws = stream;
  std::weak_ptr<Conn> wc = conn;
  conn->Listen([ws, wc, consumer, whip_id](const Event& e) {
    auto* s = std::get_if<rtc::PeerConnectionState>(&e);
    if (!s) return;
    if (whip_id.empty()) {
      Log(std::string("[WebRTC] PeerConnection状态变更: ") + rtc::PeerConnectionStateName(*s));
    }
    if (*s != rtc::PeerConnectionState::kClosed) return;
    auto st = ws.lock();
    // Taken before the map entry goes, so erasing that entry cannot release the last reference
    // while whip_mu is held.
    auto c = wc.lock();
    if (!whip_id.empty()) {
      std::lock_guard lock(whip_mu);
      WhipSessions().erase(whip_id);
    }
    if (!st || !c) return;
    if (consumer) {
      if (whip_id.empty()) Log("[WebRTC] 连接关闭，移除消费者");
      st->RemoveConsumer(c);
    } else {
      if (whip_id.empty()) Log("[WebRTC] 连接关闭，移除生产者");
      st->RemoveProducer(c);
    }
  });
}

// The answer to one offer. The SDP work and the wait for gathering (bounded) run on the worker
// pool; a viewer's wait for its source's dial holds no thread, as every consumer's does, and
// ends when its client goes.
boost::asio::awaitable<Result<std::string>> ExchangeSDP(
    std::shared_ptr<streams::Stream> stream, std::string offer, std::string format,
    std::string user_agent, std::string remote, std::vector<std::string> static_lines,
    core::ResponseWriter& w) {
  Result<std::shared_ptr<Conn>> made = Error("webrtc: no connection");
  // The lambda captures by reference, which is sound because this coroutine stays suspended, with
  // its frame alive, until the work is done. The outcome leaves through `made`.
  co_await core::OffIo([&] {
    Log("[WebRTC] 开始SDP交换流程");
    auto pc = PeerConnectionFactory(false);
    if (!pc.ok()) {
      Log("[WebRTC] 创建PeerConnection失败: " + pc.error().text());
      made = pc.error();
      return;
    }
    Log("[WebRTC] PeerConnection创建成功");
    auto conn = Conn::New(*pc);
    conn->FormatName = format;
    conn->UserAgent = user_agent;
    conn->Protocol = "http";
    conn->RemoteAddr = remote;
    Log("[WebRTC] 创建WebRTC连接，格式: " + format + ", 用户代理: " + user_agent);
    Log("[WebRTC] 设置远程Offer");
    Log("[WebRTC] 收到Offer SDP，长度: " + std::to_string(offer.size()) + " 字符");
    if (auto st = conn->SetOffer(offer); !st.ok()) {
      Log("[WebRTC] 设置Offer失败: " + st.error().text());
      made = st.error();
      return;
    }
    Log("[WebRTC] Offer设置成功");
    made = conn;
  });
  if (!made.ok()) co_return made.error();
  std::shared_ptr<Conn> conn = *made;
  // The role is read from the negotiated media, so this has to follow SetOffer. The close listener
  // goes on before the connection is attached, so that a close during a long attach is noticed.
  const bool consumer = IsConsumer(*conn);
  ListenForClose(conn, stream, consumer, "");
  if (consumer) {
    conn->Mode = static_cast<uint8_t>(core::Mode::kPassiveConsumer);
    Log("[WebRTC] 检测为消费者模式");
    Log("[WebRTC] 添加消费者到流");
    if (auto st = co_await stream->AddConsumerAsync(conn, w); !st.ok()) {
      Log("[WebRTC] 添加消费者失败: " + st.error().text());
      (void)conn->Close();
      co_return st.error();
    }
    Log("[WebRTC] 消费者添加成功");
  } else {
    conn->Mode = static_cast<uint8_t>(core::Mode::kPassiveProducer);
    Log("[WebRTC] 检测为生产者模式");
    Log("[WebRTC] 添加生产者到流");
    co_await core::OffIo([&] { stream->AddProducer(conn); });
    Log("[WebRTC] 生产者添加成功");
  }
  Result<std::string> answer = std::string();
  co_await core::OffIo([&] {
    Log("[WebRTC] 生成完整Answer SDP（包含ICE候选）");
    // Unlike the WebSocket path, there is no later message to carry candidates, so the answer has
    // to hold the gathered and the static ones already.
    answer = conn->GetCompleteAnswer(static_lines, ModuleFilterCandidate);
    Log("[WebRTC] Answer SDP生成完成，长度: " +
        std::to_string(answer.ok() ? answer->size() : 0) + " 字符");
    if (!answer.ok()) {
      Log("[WebRTC] 生成Answer失败: " + answer.error().text());
      (void)conn->Close();  // nobody can reach it: off the stream at once
    } else {
      Log("[WebRTC] SDP交换流程完成");
    }
  });
  co_return answer;
}

// The content type picks both how the offer is unpacked and how the answer is packed: JSON, base64
// in the form field "data", or raw SDP. Unknown types are read as raw SDP and get their own type
// echoed back. A payload that cannot be unpacked gives 400, a failed exchange 500, and
// application/sdp alone answers 201.
boost::asio::awaitable<void> OutputWebRTC(core::Request r, core::ResponseWriter& w) {
  auto stream = streams::Get(r.QueryValue("src"));
  if (!stream) co_return core::HttpError(w, "stream not found", 404);
  const std::string type = MediaType(r.header.Get("Content-Type"));
  auto body = co_await r.body->ReadAll();
  if (!body.ok()) co_return core::HttpError(w, body.error().text(), 500);
  std::string offer, format;
  if (type == "application/json") {
    auto sd = UnmarshalSessionDescription(*body);
    if (!sd.ok()) co_return core::HttpError(w, sd.error().text(), 400);
    offer = sd->sdp;
    format = "webrtc/json";
  } else if (type == "application/x-www-form-urlencoded") {
    auto data = FormValue(*body, "data");
    if (!data.ok()) co_return core::HttpError(w, data.error().text(), 400);
    auto decoded = DecodeBase64(*data);
    if (!decoded.ok()) co_return core::HttpError(w, decoded.error().text(), 400);
    offer = *decoded;
    format = "webrtc/post";
  } else if (type == "application/sdp") {
    offer = *body;
    format = "webrtc/whep";
  } else {
    offer = *body;
    format = "webrtc/post";
  }
  // The public address of a "stun" entry is looked up here, off the worker pool.
  auto static_lines = co_await StaticCandidateLines();
  std::string ua = r.header.Get("User-Agent");
  const Result<std::string> answer =
      co_await ExchangeSDP(stream, std::move(offer), std::move(format), std::move(ua),
                           r.remote_addr, std::move(static_lines), w);
  if (!answer.ok()) co_return core::HttpError(w, answer.error().text(), 500);
  if (type == "application/json") {
    Reply(w, 200, "application/json", MarshalSessionDescription("answer", *answer) + "\n");
  } else if (type == "application/x-www-form-urlencoded") {
    Reply(w, 200, "application/x-www-form-urlencoded", EncodeBase64(*answer));
  } else if (type == "application/sdp") {
    Reply(w, 201, "application/sdp", *answer);
  } else {
    Reply(w, 200, type, *answer);
  }
}

// The publishing side: the role is fixed as producer and the offer's media are not consulted for
// it. Any failure inside the worker step is left in `answer`, becomes a 500 below, and happens
// before an id exists, so no session entry is left behind.
boost::asio::awaitable<void> InputWebRTC(core::Request r, core::ResponseWriter& w) {
  auto stream = streams::Get(r.QueryValue("dst"));
  if (!stream) co_return core::HttpError(w, "stream not found", 404);
  auto body = co_await r.body->ReadAll();
  if (!body.ok()) co_return core::HttpError(w, body.error().text(), 500);
  Result<std::string> answer = std::string();
  std::string id;
  const std::string ua = r.header.Get("User-Agent");
  const std::string remote = r.remote_addr;
  const auto static_lines = co_await StaticCandidateLines();
  co_await core::OffIo([&] {
    auto pc = PeerConnectionFactory(false);
    if (!pc.ok()) {
      answer = pc.error();
      return;
    }
    auto conn = Conn::New(*pc);
    conn->Mode = static_cast<uint8_t>(core::Mode::kPassiveProducer);
    conn->Protocol = "http";
    conn->UserAgent = ua;
    conn->RemoteAddr = remote;
    if (auto st = conn->SetOffer(*body); !st.ok()) {
      answer = st.error();
      (void)conn->Close();
      return;
    }
    answer = conn->GetCompleteAnswer(static_lines, ModuleFilterCandidate);
    if (!answer.ok()) {
      (void)conn->Close();
      return;
    }
    id = NewSessionID();
    {
      std::lock_guard lock(whip_mu);
      // Entered before the listener is installed, so a close event that fires from then on finds
      // the entry to erase.
      WhipSessions()[id] = conn;
    }
    ListenForClose(conn, stream, false, id);
    stream->AddProducer(conn);
    // ICE runs since the answer: a session that failed before its listener was in place (or
    // before it was on the stream) is taken off here.
    if (conn->pc()->ConnectionState() == rtc::PeerConnectionState::kClosed) {
      {
        std::lock_guard lock(whip_mu);
        WhipSessions().erase(id);
      }
      stream->RemoveProducer(conn);
    }
  });
  if (!answer.ok()) co_return core::HttpError(w, answer.error().text(), 500);
  w.Header().Set("Content-Type", "application/sdp");
  // A relative reference: resolved against api/webrtc it gives the same path with the id in the
  // query, which is where the DELETE branch of SyncHandler reads it.
  w.Header().Set("Location", "webrtc?id=" + id);
  w.WriteHeader(201);
  (void)w.Write(*answer);
}

}  // namespace

// Directions are from the relay's side, so sendonly means the peer wants to receive. Video
// outranks other kinds: recvonly video with sendonly audio, as in a camera with talkback, is a
// producer by the second pass, while sendonly audio alone is a consumer by the third. No media at
// all counts as a producer.
bool IsConsumer(Conn& conn) {
  Log("[WebRTC] 开始判断连接角色（消费者/生产者）");
  const auto medias = conn.GetMedias();
  Log("[WebRTC] 检查是否有视频发送需求");
  for (const auto& m : medias) {
    if (m->Kind == core::kKindVideo && m->Direction == core::kDirectionSendonly) {
      Log("[WebRTC] 发现视频发送媒体（KindVideo+Sendonly），判断为消费者");
      return true;
    }
  }
  Log("[WebRTC] 检查是否有视频接收需求");
  for (const auto& m : medias) {
    if (m->Kind == core::kKindVideo && m->Direction == core::kDirectionRecvonly) {
      Log("[WebRTC] 发现视频接收媒体（KindVideo+Recvonly），判断为生产者");
      return false;
    }
  }
  Log("[WebRTC] 检查是否有任何发送需求");
  for (const auto& m : medias) {
    if (m->Direction == core::kDirectionSendonly) {
      Log("[WebRTC] 发现发送媒体（Sendonly），判断为消费者");
      return true;
    }
  }
  Log("[WebRTC] 未发现明确的消费者特征，默认判断为生产者");
  return false;
}

boost::asio::awaitable<void> SyncHandler(core::Request r, core::ResponseWriter& w) {
  if (r.method == "POST") {
    // When both parameters are given, "src" wins.
    if (!r.QueryValue("src").empty()) co_return co_await OutputWebRTC(std::move(r), w);
    if (!r.QueryValue("dst").empty()) co_return co_await InputWebRTC(std::move(r), w);
    co_return core::HttpError(w, "", 400);
  }
  if (r.method == "DELETE") {
    const std::string id = r.QueryValue("id");
    if (id.empty()) co_return core::HttpError(w, "", 400);
    std::shared_ptr<Conn> conn;
    {
      // Lookup and removal share one lock, so of two DELETEs for the same id one gets the
      // connection and the other a 404.
      std::lock_guard lock(whip_mu);
      auto it = WhipSessions().find(id);
      if (it != WhipSessions().end()) {
        conn = it->second;
        WhipSessions().erase(it);
      }
    }
    if (!conn) co_return core::HttpError(w, "", 404);
    // Runs after the lock is released, because the close listener takes whip_mu itself and the
    // mutex is not recursive.
    co_await core::OffIo([&] { (void)conn->Close(); });
    w.WriteHeader(200);
    co_return;
  }
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    co_return;
  }
  core::HttpError(w, "", 405);
}

}  // namespace vidaro::webrtc
