// Media offers: codec matching, SDP text and JSON.

#include "relay/core/media.h"

#include <cctype>

#include "relay/core/sdp.h"

namespace vidaro::core {

namespace {

// Turns media offers into text and back, and finds what two offers have in common. Offers come
// either from a parsed SDP section through UnmarshalMedia or from query parameters through
// ParseQuery, and both yield the same Media objects. MatchMedia then pairs a producer's codec with
// a consumer's, and MarshalSDP writes a list of offers out as SDP. Codecs are held by shared
// pointer, so a match hands back the offer's own codec object and only Clone separates them.
bool IsWildcard(const Codec& c) { return c.Name == kCodecAny || c.Name == kCodecAll; }

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char above 0x7F can be, hence the cast
  // to unsigned char.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

CodecPtr Media::MatchCodec(const Codec& wanted) const {
  for (const auto& c : Codecs) {
    if (c->Match(wanted)) return c;
  }
  return nullptr;
}

bool Media::MatchAll() const {
  for (const auto& c : Codecs) {
    if (c->Name == kCodecAll) return true;
  }
  return false;
}

bool Media::Equal(const Media& other) const {
  // The ID of `other` alone decides when it is set. Otherwise the String() texts are compared, and
  // these leave the ID out.
  if (!other.ID.empty()) return ID == other.ID;
  return String() == other.String();
}

std::shared_ptr<Media> Media::Clone() const {
  auto m = std::make_shared<Media>(*this);
  // Copying the Media copied only the pointers; without this loop both offers would share their
  // codecs.
  for (auto& c : m->Codecs) c = c->Clone();
  return m;
}

std::string Media::String() const {
  std::string s = Kind + ", " + Direction;
  for (const auto& c : Codecs) {
    std::string name = c->String();
    // A codec whose text already occurs in the line is skipped, so repeated codecs show once.
    if (s.find(name) != std::string::npos) continue;
    s += ", " + name;
  }
  return s;
}

std::optional<CodecPair> MatchMedia(const Media& producer, const Media& consumer) {
  if (producer.Kind != consumer.Kind) return std::nullopt;
  if (producer.Direction == kDirectionSendonly && consumer.Direction != kDirectionRecvonly) {
    return std::nullopt;
  }
  if (producer.Direction == kDirectionRecvonly && consumer.Direction != kDirectionSendonly) {
    return std::nullopt;
  }
  // The producer's order takes precedence: its first codec that suits any consumer codec wins. A
  // wildcard counts only on the consumer's side, and the pair then holds the wildcard itself, not
  // a concrete codec.
  for (const auto& pc : producer.Codecs) {
    for (const auto& cc : consumer.Codecs) {
      if (IsWildcard(*cc) || pc->Match(*cc)) return CodecPair{pc, cc};
    }
  }
  return std::nullopt;
}

MediaPtr UnmarshalMedia(const MediaDescription& md) {
  auto m = std::make_shared<Media>();
  m->Kind = md.media;
  for (const auto& a : md.attributes) {
    if (a.key == kDirectionRecvonly || a.key == kDirectionSendonly ||
        a.key == kDirectionSendRecv) {
      m->Direction = a.key;
    } else if (a.key == "mid" || a.key == "control") {
      // Both attributes fill the same field, so the later one in the section wins.
      m->ID = a.value;
    }
  }
  const FormatAttributes attributes(md);
  for (const auto& pt : md.formats) m->Codecs.push_back(UnmarshalCodec(md, pt, attributes));
  return m;
}

Medias ParseQuery(const std::map<std::string, std::vector<std::string>>& query) {
  Medias out;
  for (const auto& [key, values] : query) {
    if (key != kKindVideo && key != kKindAudio) continue;
    for (const auto& value : values) {
      auto m = std::make_shared<Media>();
      m->Kind = key;
      m->Direction = kDirectionSendonly;
      std::string_view v = value;
      // Splits at commas, and an empty piece means any codec: "h264,,aac" gives H264, kCodecAny
      // and MPEG4-GENERIC, and an empty value gives a single kCodecAny.
      for (size_t i = 0;;) {
        size_t j = v.find(',', i);
        std::string name = Upper(v.substr(i, j == std::string_view::npos ? v.npos : j - i));
        if (name.empty() || name == "COPY") {
          name = kCodecAny;
        } else if (name == "MJPEG") {
          name = "JPEG";
        } else if (name == "AAC") {
          name = "MPEG4-GENERIC";
        } else if (name == "MP3") {
          name = "MPA";
        }
        auto c = std::make_shared<Codec>();
        c->Name = name;
        m->Codecs.push_back(c);
        if (j == std::string_view::npos) break;
        i = j + 1;
      }
      out.push_back(m);
    }
  }
  return out;
}

std::string MarshalSDP(const std::string& name, const Medias& medias) {
  SessionDescription sd;
  sd.origin_username = "-";
  sd.session_id = 1;
  sd.session_version = 1;
  sd.origin = {"IN", "IP4", "0.0.0.0"};
  sd.session_name = name;
  sd.connection = SdpConnection{"IN", "IP4", "0.0.0.0"};
  sd.timings.push_back({0, 0});
  for (const auto& m : medias) {
    // A media line needs a type: a track of no known kind is left out.
    if (m->Codecs.empty() || m->Kind.empty()) continue;
    // Only the first codec is written, so the media line has a single format.
    const Codec& c = *m->Codecs.front();
    MediaDescription md;
    md.media = m->Kind;
    md.port = 0;
    md.protos = {"RTP", "AVP"};
    md.formats = {std::to_string(c.PayloadType)};
    std::string rtp_name = c.Name == "ELD" ? "MPEG4-GENERIC" : c.Name == "PCML" ? "L16" : c.Name;
    // For example, payload type 97, PCML, clock rate 8000 and 2 channels give "97 L16/8000/2";
    // with 0 channels the last part is dropped.
    std::string rtpmap = std::to_string(c.PayloadType) + " " + rtp_name + "/" +
                         std::to_string(c.ClockRate);
    if (c.Channels != 0) rtpmap += "/" + std::to_string(c.Channels);
    md.attributes.push_back({"rtpmap", rtpmap});
    if (!c.FmtpLine.empty()) {
      md.attributes.push_back({"fmtp", std::to_string(c.PayloadType) + " " + c.FmtpLine});
    }
    if (!m->Direction.empty()) md.attributes.push_back({m->Direction, ""});
    // UnmarshalMedia reads "control" back into ID.
    if (!m->ID.empty()) md.attributes.push_back({"control", m->ID});
    sd.medias.push_back(std::move(md));
  }
  return WriteSDP(sd);
}

}  // namespace vidaro::core
