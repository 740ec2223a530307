#include "relay/pkg/rtc/pc/media_engine.h"

#include <algorithm>
#include <cctype>

namespace vidaro::rtc {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The value of `key` in an fmtp line ("a=1;b=2"), or empty.
std::string FmtpValue(std::string_view fmtp, std::string_view key) {
  while (!fmtp.empty()) {
    size_t semi = fmtp.find(';');
    std::string_view item = fmtp.substr(0, semi);
    fmtp.remove_prefix(semi == std::string_view::npos ? fmtp.size() : semi + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && EqualFold(item.substr(0, eq), key)) {
      return std::string(item.substr(eq + 1));
    }
  }
  return {};
}

}  // namespace

const char* MediaKindName(MediaKind k) { return k == MediaKind::kAudio ? "audio" : "video"; }

std::optional<MediaKind> MediaKindFromName(std::string_view name) {
  if (name == "audio") return MediaKind::kAudio;
  if (name == "video") return MediaKind::kVideo;
  return std::nullopt;
}

const char* DirectionName(Direction d) {
  switch (d) {
    case Direction::kSendRecv: return "sendrecv";
    case Direction::kSendOnly: return "sendonly";
    case Direction::kRecvOnly: return "recvonly";
    case Direction::kInactive: return "inactive";
  }
  return "inactive";
}

std::optional<Direction> DirectionFromName(std::string_view name) {
  for (Direction d : {Direction::kSendRecv, Direction::kSendOnly, Direction::kRecvOnly,
                      Direction::kInactive}) {
    if (name == DirectionName(d)) return d;
  }
  return std::nullopt;
}

bool Sends(Direction d) { return d == Direction::kSendRecv || d == Direction::kSendOnly; }
bool Receives(Direction d) { return d == Direction::kSendRecv || d == Direction::kRecvOnly; }

namespace {
Direction Make(bool send, bool recv) {
  if (send && recv) return Direction::kSendRecv;
  if (send) return Direction::kSendOnly;
  if (recv) return Direction::kRecvOnly;
  return Direction::kInactive;
}
}  // namespace

Direction Reverse(Direction d) { return Make(Receives(d), Sends(d)); }

Direction Intersect(Direction a, Direction b) {
  return Make(Sends(a) && Sends(b), Receives(a) && Receives(b));
}

std::string_view CodecName(std::string_view mime_type) {
  size_t slash = mime_type.find('/');
  return slash == std::string_view::npos ? mime_type : mime_type.substr(slash + 1);
}

bool CodecMatches(const CodecParameters& ours, const CodecParameters& theirs) {
  if (!EqualFold(ours.mime_type, theirs.mime_type) || ours.clock_rate != theirs.clock_rate) {
    return false;
  }
  if (std::max<uint16_t>(ours.channels, 1) != std::max<uint16_t>(theirs.channels, 1)) {
    return false;
  }
  if (EqualFold(CodecName(ours.mime_type), "H264")) {
    auto mode = [](const std::string& f) {
      std::string m = FmtpValue(f, "packetization-mode");
      return m.empty() ? std::string("0") : m;
    };
    if (mode(ours.fmtp) != mode(theirs.fmtp)) return false;
    std::string a = FmtpValue(ours.fmtp, "profile-level-id");
    std::string b = FmtpValue(theirs.fmtp, "profile-level-id");
    if (a.empty()) a = "42001f";  // RFC 6184's default: constrained baseline
    if (b.empty()) b = "42001f";
    return a.size() == 6 && b.size() == 6 && EqualFold(a.substr(0, 4), b.substr(0, 4));
  }
  return true;
}

tiltara::Status MediaEngine::RegisterCodec(CodecParameters codec, MediaKind kind) {
  auto slash = codec.mime_type.find('/');
  if (slash == std::string::npos || codec.mime_type.substr(0, slash) != MediaKindName(kind)) {
    return tiltara::Error("media engine: codec " + codec.mime_type + " is not " +
                          MediaKindName(kind));
  }
  if (codec.payload_type > 127) {
    return tiltara::Error("media engine: payload type " + std::to_string(codec.payload_type) +
                          " out of range");
  }
  auto& list = kind == MediaKind::kAudio ? audio_ : video_;
  if (audio_.size() + video_.size() >= kMaxCodecs) {
    return tiltara::Error("media engine: too many codecs");
  }
  for (const auto& c : list) {
    if (c.payload_type == codec.payload_type) {
      return tiltara::Error("media engine: payload type " + std::to_string(codec.payload_type) +
                            " taken by " + c.mime_type);
    }
  }
  list.push_back(std::move(codec));
  return {};
}

std::optional<CodecParameters> MediaEngine::Find(MediaKind kind,
                                                 const CodecParameters& theirs) const {
  for (const auto& c : Codecs(kind)) {
    if (CodecMatches(c, theirs)) return c;
  }
  return std::nullopt;
}

}  // namespace vidaro::rtc
