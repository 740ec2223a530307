// Camera services' signalling messages written and read: Kinesis, OpenIPC, Wyze, Milestone and
// more.
#include "relay/pkg/webrtc/vendor.h"

#include <nlohmann/json.hpp>

#include "relay/core/json_parse.h"
#include "relay/core/json_text.h"
#include "relay/core/sdp.h"

namespace vidaro::webrtc {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Turns the signalling messages of several camera services into plain texts and structs, and
// builds the requests sent to them. The usual path of a reader is ParseObject, which insists on a
// JSON object, then TextOf for each text field, with the first failure returned as the reader's
// own error. The Kinesis reader calls the parser itself, because it must tell a truncated message
// from a broken one. Writers fill an ordered_json, so keys leave in the order they are assigned
// and moving an assignment changes the text sent. No state is kept between calls.
tiltara::Result<json> ParseObject(std::string_view text) {
  auto j = core::ParseJson(text);
  if (j.ok() && !j->is_object()) return tiltara::Error("JSON is not an object");
  return j;
}

// The text under key; "" when missing or null, an error for another type.
tiltara::Result<std::string> TextOf(const json& j, const char* key) {
  // A missing field and an empty one look the same to the caller: a message without "sdp" gives ""
  // and no error, so code that needs the text must check for it.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return tiltara::Error(std::string("JSON field ") + key + " is not a text");
  return it->get<std::string>();
}

std::string First(const Options& o, const char* key) {
  // An option can hold several values and the first one counts. A key with an empty list reads
  // like a missing key, since front() on an empty vector is undefined.
  auto it = o.find(key);
  return it == o.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that c >> 4 stays within 0 to 15; a negative char would index
  // before kHex. UTF-8 text is escaped byte by byte: "é" (C3 A9) becomes %C3%A9.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A space can become '+' without ambiguity, because a real plus sign takes the branch below
      // and leaves as %2B.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string MarshalSessionDescription(std::string_view type, std::string_view sdp) {
  ordered_json j;
  j["type"] = type;
  j["sdp"] = sdp;
  return core::JsonText(j);
}

tiltara::Result<SessionDescriptionJSON> UnmarshalSessionDescription(std::string_view text) {
  auto j = ParseObject(text);
  if (!j.ok()) return j.error();
  auto type = TextOf(*j, "type");
  if (!type.ok()) return type.error();
  auto sdp = TextOf(*j, "sdp");
  if (!sdp.ok()) return sdp.error();
  return SessionDescriptionJSON{*type, *sdp};
}

tiltara::Result<std::string> CandidateFromInit(std::string_view text) {
  auto j = ParseObject(text);
  if (!j.ok()) return j.error();
  return TextOf(*j, "candidate");
}

std::string MarshalKinesisRequest(std::string_view action, std::string_view recipient,
                                  std::string_view payload) {
  ordered_json j;
  j["action"] = action;
  j["recipientClientId"] = recipient;
  j["messagePayload"] = EncodeBase64(payload);
  return core::JsonText(j);
}

KinesisRead UnmarshalKinesisResponse(std::string_view text) {
  KinesisRead r;
  // Nesting is checked before json::parse runs, since this reader does not go through ParseObject.
  if (core::JsonTooDeep(text)) {
    r.kind = KinesisRead::kError;
    r.error = core::JsonTooDeepText();
    return r;
  }
  // An empty message or one that stops early (a keep-alive, a fragment) is skipped.
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error& e) {
    // Input that ran out before the value ended fails past its last byte.
    const bool cut_short = e.byte > text.size();
    // The five bytes {"a": make the parser fail at byte 6, past the end, so the message is
    // skipped; {"a":x} fails at byte 6 of 7 and is an error. Empty input fails at byte 1 of 0 and
    // is skipped too.
    r.kind = cut_short ? KinesisRead::kSkip : KinesisRead::kError;
    if (!cut_short) r.error = "invalid JSON";
    return r;
  } catch (const json::exception& e) {  // a number out of range, ...
    r.kind = KinesisRead::kError;
    r.error = e.what();
    return r;
  }
  if (!j.is_object()) {
    r.kind = KinesisRead::kError;
    r.error = "JSON is not an object";
    return r;
  }
  auto type = TextOf(j, "messageType");
  auto payload = TextOf(j, "messagePayload");
  if (!type.ok() || !payload.ok()) {
    r.kind = KinesisRead::kError;
    r.error = !type.ok() ? type.error().text() : payload.error().text();
    return r;
  }
  auto bytes = DecodeBase64(*payload);
  if (!bytes.ok()) {
    r.kind = KinesisRead::kError;
    r.error = bytes.error().text();
    return r;
  }
  // kind still has its default kOk here, as each failure above has already returned.
  r.response = {*type, *bytes};
  return r;
}

std::string SwitchbotOffer(std::string_view sdp, const Options& options) {
  ordered_json j;
  j["type"] = "offer";
  j["sdp"] = sdp;
  j["resolution"] = First(options, "resolution") == "sd" ? 1 : 0;
  j["play_type"] = 0;
  return core::JsonText(j);
}

std::string MarshalOpenIPCRequest(std::string_view data, std::string_view req) {
  ordered_json j;
  j["data"] = data;
  j["req"] = req;
  return core::JsonText(j);
}

tiltara::Result<OpenIPCReply> UnmarshalOpenIPCReply(std::string_view text) {
  auto j = ParseObject(text);
  if (!j.ok()) return j.error();
  auto reply = TextOf(*j, "reply");
  if (!reply.ok()) return reply.error();
  OpenIPCReply r;
  r.reply = *reply;
  // dump() writes the parsed value anew, so spacing and key order can differ from what arrived:
  // {"b": 1, "a": 2} is kept as {"a":2,"b":1}. A text keeps its quotes, null gives "null", and a
  // missing field leaves data empty.
  if (auto it = j->find("data"); it != j->end()) r.data = it->dump();
  return r;
}

tiltara::Result<WyzeReply> UnmarshalWyzeReply(std::string_view text) {
  auto j = ParseObject(text);
  if (!j.ok()) return j.error();
  WyzeReply r;
  // Each key is paired with the member it fills. A missing or null field leaves that member "",
  // while another type ends the read with an error naming the key.
  for (auto [key, dst] :
       {std::pair{"ClientId", &r.client_id}, std::pair{"cam", &r.cam},
        std::pair{"result", &r.result}, std::pair{"signalingUrl", &r.signaling_url}}) {
    auto v = TextOf(*j, key);
    if (!v.ok()) return v.error();
    *dst = *v;
  }
  if (auto it = j->find("servers"); it != j->end()) r.servers = it->dump();
  return r;
}

std::string MilestoneTokenForm(const Options& options) {
  // Keys in sorted order, as a standard form encoder writes them.
  Options form = {{"client_id", {"GrantValidatorClient"}}, {"grant_type", {"password"}}};
  // Only these two options are copied, so others never reach the form. Username "a b" and password
  // "x&y" give client_id=GrantValidatorClient&grant_type=password&password=x%26y&username=a+b.
  for (const char* key : {"username", "password"}) {
    if (auto it = options.find(key); it != options.end()) form[key] = it->second;
  }
  std::string out;
  for (const auto& [key, values] : form) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += FormEscape(key) + "=" + FormEscape(v);
    }
  }
  return out;
}

tiltara::Result<std::string> MilestoneToken(std::string_view body) {
  auto j = core::ParseJson(body);
  if (!j.ok()) return j.error();
  // An array, or a token that is not a text, falls through to the "not found" error; a body that
  // is not JSON has already returned the parser's error.
  if (j->is_object()) {
    if (auto it = j->find("access_token"); it != j->end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return tiltara::Error("milesone: token not found in the response");
}

std::string MilestoneSessionRequest(const Options& options) {
  ordered_json j;
  j["cameraId"] = First(options, "cameraId");
  if (auto s = First(options, "streamId"); !s.empty()) j["streamId"] = s;
  ordered_json node = ordered_json::object();
  if (auto t = First(options, "playbackTime"); !t.empty()) node["playbackTime"] = t;
  // Presence alone switches this on; the option's value is not read.
  if (options.count("skipGaps")) node["skipGaps"] = true;
  double speed = 0;
  if (auto s = First(options, "speed"); !s.empty()) {
    try {
      size_t used = 0;
      speed = std::stod(s, &used);
      // stod stops at the first character it cannot use, so the whole text must have been
      // consumed: "1.5" gives 1.5, but "2x" uses one character of two and counts as 0, which
      // leaves the field out.
      if (used != s.size()) speed = 0;
    } catch (...) {
      speed = 0;
    }
  }
  if (speed != 0) node["speed"] = speed;
  // The node is sent even when no playback option was given, then as {}.
  j["playbackTimeNode"] = node;
  return core::JsonText(j);
}

tiltara::Result<MilestoneSession> UnmarshalMilestoneSession(std::string_view body) {
  auto j = ParseObject(body);
  if (!j.ok()) return j.error();
  auto id = TextOf(*j, "sessionId");
  if (!id.ok()) return id.error();
  auto offer = TextOf(*j, "offerSDP");
  if (!offer.ok()) return offer.error();
  // offerSDP is JSON held inside a JSON text, so it needs a second parse.
  auto sd = UnmarshalSessionDescription(*offer);
  if (!sd.ok()) return sd.error();
  return MilestoneSession{*id, sd->sdp};
}

std::string MilestoneAnswerRequest(std::string_view answer) {
  ordered_json j;
  // Nested as a text, not as an object, the same way offerSDP arrives.
  j["answerSDP"] = MarshalSessionDescription("answer", answer);
  return core::JsonText(j);
}

std::string OfferToB64(std::string_view offer) {
  ordered_json j;
  j["sdp"] = offer;
  j["type"] = "offer";
  return EncodeBase64(core::JsonText(j));
}

tiltara::Result<std::string> AnswerFromB64(std::string_view body) {
  auto text = DecodeBase64(body);
  if (!text.ok()) return text.error();
  auto j = ParseObject(*text);
  if (!j.ok()) return j.error();
  // Stricter than TextOf: a single member that is not a text, even a null one, refuses the whole
  // answer.
  for (const auto& [k, v] : j->items()) {
    if (!v.is_string()) return tiltara::Error("JSON field " + k + " is not a text");
  }
  return TextOf(*j, "sdp");
}

tiltara::Result<std::string> FixCrealitySDP(std::string_view answer) {
  auto sd = core::ParseSDP(answer);
  if (!sd.ok()) return sd.error();
  if (sd->medias.empty() || sd->medias.front().formats.empty()) {
    return tiltara::Error("webrtc/creality: answer has no format to remove");
  }
  auto& md = sd->medias.front();
  // This must be a copy: the erase below shifts the list, and a reference would then name the next
  // format. With formats 96 and 97, 96 is remembered here and 97 becomes the first.
  const std::string format = md.formats.front();
  md.formats.erase(md.formats.begin());
  std::vector<core::SdpAttribute> kept;
  for (auto& a : md.attributes) {
    const bool format_line = a.key == "rtpmap" || a.key == "fmtp";
    if (format_line &&
        (a.value.rfind(format, 0) == 0 || a.value.find("x-google") != std::string::npos)) {
      continue;
    }
    kept.push_back(std::move(a));
  }
  md.attributes = std::move(kept);
  return core::WriteSDP(*sd);
}

}  // namespace vidaro::webrtc
