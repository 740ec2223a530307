// Remote descriptions as the relay's medias, PCM variants, answer formats, candidates, ICE servers.
#include "relay/pkg/webrtc/medias.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "relay/core/json_parse.h"

namespace vidaro::webrtc {
namespace {

// Helper codecs that carry no media of their own.
bool IsHelperCodec(const std::string& name) {
  // The match is exact, letter case included: "RTX" is dropped, "rtx" would be kept.
  static constexpr std::array<const char*, 6> kDropped = {
      "CN", "RED", "RTX", "ULPFEC", "FLEXFEC-03", "TELEPHONE-EVENT"};
  return std::any_of(kDropped.begin(), kDropped.end(), [&](const char* n) { return name == n; });
}

// Appends nothing, one media or two for a section. The remote's direction is turned round, since
// what it sends is what the relay receives; "inactive" has no opposite and passes unchanged.
void AddFromRelaySide(core::Medias& out, const core::MediaDescription& md) {
  core::MediaPtr m = core::UnmarshalMedia(md);
  // UnmarshalMedia knows the three sending directions; "inactive" is kept as it stands.
  if (m->Direction.empty()) {
    for (const auto& a : md.attributes) {
      if (a.key == "inactive") m->Direction = "inactive";
    }
  }
  // A section with no direction attribute at all adds no media.
  if (m->Direction.empty()) return;
  if (m->Direction == core::kDirectionRecvonly) {
    m->Direction = core::kDirectionSendonly;
  } else if (m->Direction == core::kDirectionSendonly) {
    m->Direction = core::kDirectionRecvonly;
  } else if (m->Direction == core::kDirectionSendRecv) {
    m->Direction = core::kDirectionRecvonly;
    // The copy becomes the sending half and is the one trimmed of helper codecs below, so the
    // receiving half already in the list keeps its own.
    auto send = m->Clone();
    out.push_back(m);
    send->Direction = core::kDirectionSendonly;
    m = send;
  }
  std::erase_if(m->Codecs, [](const core::CodecPtr& c) { return IsHelperCodec(c->Name); });
  out.push_back(m);
}

}  // namespace

core::Medias UnmarshalMedias(const std::vector<core::MediaDescription>& descriptions) {
  core::Medias out;
  // Going through the sections once per kind is what puts video first, whatever order the
  // description has.
  for (const char* kind : {core::kKindVideo, core::kKindAudio}) {
    for (const auto& md : descriptions) {
      if (md.media == kind) AddFromRelaySide(out, md);
    }
  }
  return out;
}

// Works on the medias in place. For example, a list of PCMA/8000 and PCMU/8000 gains PCMA/0,
// PCMU/0, L16/0 and PCML/0 in that order, while PCMU/8000 alone gains just PCMU/0.
core::Medias& WithResampling(core::Medias& medias) {
  for (const auto& m : medias) {
    if (m->Kind != core::kKindAudio || m->Direction != core::kDirectionSendonly) continue;
    core::CodecPtr pcma, pcmu;
    bool l16 = false, pcml = false;
    for (const auto& c : m->Codecs) {
      if (c->Name == "PCMA") {
        // The last entry of a name decides. A rate of 0 marks a variant added earlier and clears
        // the pointer, which is how a second call finds nothing to add.
        pcma = c->ClockRate != 0 ? c : nullptr;
      } else if (c->Name == "PCMU") {
        pcmu = c->ClockRate != 0 ? c : nullptr;
      } else if (c->Name == "L16") {
        l16 = true;
      } else if (c->Name == "PCML") {
        pcml = true;
      }
    }
    // Additions wait until the scan is over, because growing the list while walking it could
    // invalidate the loop's iterators. L16 and PCML are copies of the rate 0 PCMA under another
    // name, so without PCMA neither is added.
    core::CodecPtr pcma_any;
    if (pcma) {
      pcma_any = pcma->Clone();
      pcma_any->ClockRate = 0;
      m->Codecs.push_back(pcma_any);
    }
    if (pcmu) {
      auto c = pcmu->Clone();
      c->ClockRate = 0;
      m->Codecs.push_back(c);
    }
    if (pcma_any && !l16) {
      auto c = pcma_any->Clone();
      c->Name = "L16";
      m->Codecs.push_back(c);
    }
    if (pcma_any && !pcml) {
      auto c = pcma_any->Clone();
      c->Name = "PCML";
      m->Codecs.push_back(c);
    }
  }
  return medias;
}

std::string FakeFormatsInAnswer(std::string_view offer, std::string_view answer) {
  auto sd_answer = core::ParseSDP(answer);
  if (!sd_answer.ok()) return std::string(answer);
  bool audio_recvonly = false;
  for (const auto& md : sd_answer->medias) {
    if (md.media != core::kKindAudio) continue;
    for (const auto& a : md.attributes) {
      if (a.key == "recvonly") audio_recvonly = true;
    }
  }
  if (!audio_recvonly) return std::string(answer);
  auto sd_offer = core::ParseSDP(offer);
  if (!sd_offer.ok()) return std::string(answer);
  // These attributes refer to payload types or header extension ids, so they have to come from the
  // same description as the format list. Everything else, the direction included, stays the
  // answer's own.
  auto is_format_key = [](const std::string& k) {
    return k == "fmtp" || k == "extmap" || k == "rtpmap" || k == "rtcp-fb";
  };
  const core::MediaDescription* from = nullptr;
  for (const auto& md : sd_offer->medias) {
    if (md.media == core::kKindAudio) {
      from = &md;
      break;
    }
  }
  if (from == nullptr) return std::string(answer);
  for (auto& md : sd_answer->medias) {
    if (md.media != core::kKindAudio) continue;
    std::vector<core::SdpAttribute> attributes;
    for (const auto& a : from->attributes) {
      if (is_format_key(a.key)) attributes.push_back(a);
    }
    for (const auto& a : md.attributes) {
      if (!is_format_key(a.key)) attributes.push_back(a);
    }
    // Formats and their attributes change together. If the offer lists 96 0 8 and the answer only
    // 8, the answer ends up with 96 0 8 and the offer's rtpmap lines for them.
    md.formats = from->formats;
    md.attributes = std::move(attributes);
    break;
  }
  return core::WriteSDP(*sd_answer);
}

tiltara::Result<std::string> AppendCandidateLines(std::string_view sdp,
                                                  const std::vector<std::string>& lines) {
  auto sd = core::ParseSDP(sdp);
  if (!sd.ok()) return sd.error();
  if (sd->medias.empty()) return tiltara::Error("webrtc: answer has no media to carry candidates");
  // A refused section (port 0) is outside the bundle and has no transport: the candidates go
  // with the first section that was taken.
  auto taken = std::find_if(sd->medias.begin(), sd->medias.end(),
                            [](const core::MediaDescription& md) { return md.port != 0; });
  // With ports 0 and 9 the second section is chosen. If every section was refused the first one
  // serves, which exists because an empty list returned above.
  auto& first = taken != sd->medias.end() ? *taken : sd->medias.front();
  // The whole line goes in as the key with an empty value, so callers pass it without the leading
  // "a=".
  for (const auto& line : lines) first.attributes.push_back({line, ""});
  return core::WriteSDP(*sd);
}

// All or nothing: one entry that is refused fails the whole list, while an empty JSON list gives
// an empty result.
tiltara::Result<std::vector<ICEServer>> UnmarshalICEServers(std::string_view text) {
  auto j = core::ParseJson(text);
  if (!j.ok()) return tiltara::Error::Wrap("webrtc: ice servers", j.error());
  if (!j->is_array()) return tiltara::Error("webrtc: ice servers: not a list");
  std::vector<ICEServer> out;
  for (const auto& e : *j) {
    if (!e.is_object()) return tiltara::Error("webrtc: ice servers: entry is not an object");
    ICEServer s;
    // Missing urls, or urls of another shape, are no error: the entry is kept with none. A list is
    // checked in full before anything is copied, so one number among the texts leaves it empty,
    // and get never meets a type it would throw on.
    if (auto u = e.find("urls"); u != e.end()) {
      if (u->is_string()) {
        s.urls.push_back(u->get<std::string>());
      } else if (u->is_array() &&
                 std::all_of(u->begin(), u->end(), [](const auto& x) { return x.is_string(); })) {
        for (const auto& x : *u) s.urls.push_back(x.get<std::string>());
      }
    }
    // An absent or null value counts as fine and leaves the field empty; false means the value is
    // there but is not text, such as a number.
    auto text_of = [&](const char* key, std::string& dst) -> bool {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      dst = it->get<std::string>();
      return true;
    };
    if (!text_of("username", s.username) || !text_of("credential", s.credential)) {
      return tiltara::Error("webrtc: ice servers: username and credential are texts");
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vidaro::webrtc
