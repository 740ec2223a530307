// The media engine: kinds, directions, registered codecs and matching a remote codec to ours.
#include "relay/pkg/rtc/pc/media_engine.h"

#include <algorithm>
#include <cctype>

namespace vidaro::rtc {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given only the end of a and would otherwise
  // read past a shorter b. The casts keep tolower defined for bytes above 0x7f.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The value of `key` in an fmtp line ("a=1;b=2"), or empty.
std::string FmtpValue(std::string_view fmtp, std::string_view key) {
  // Takes one item off the front per round, so it ends on any input. With "a=1; b=2" and key "b",
  // the first item fails, the blank before b is dropped and "2" is returned. An item without "="
  // is skipped, and a repeated key gives its first value.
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

// The profile a profile-level-id names, level aside: one profile has several spellings
// (constrained baseline is 42e0, 42c0, 4240, 4d80 ...), told by the profile_idc and the
// constraint flags. Empty means RFC 6184's default, 42000a (baseline).
std::optional<int> H264Profile(std::string_view id) {
  if (id.empty()) id = "42000a";
  if (id.size() != 6) return std::nullopt;
  unsigned v = 0;
  for (char c : id) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                              : -1;
    if (d < 0) return std::nullopt;
    // Six hex digits fill 24 bits: profile_idc, constraint flags, level. "42e01f" gives idc 0x42
    // and iop 0xe0, and the low byte 0x1f, the level, is never looked at.
    v = v << 4 | static_cast<unsigned>(d);
  }
  const unsigned idc = v >> 16;
  const unsigned iop = (v >> 8) & 0xff;
  // The values start at 1000 so that they cannot equal a raw profile_idc, at most 255, returned by
  // the default case.
  enum { kConstrainedBaseline = 1000, kBaseline, kMain, kExtended, kHigh, kConstrainedHigh };
  switch (idc) {
    case 0x42:
      // For "42e01f", 0xe0 & 0x40 is set, so it is constrained baseline; "42001f" has no flags and
      // is plain baseline.
      return (iop & 0x40) ? kConstrainedBaseline : kBaseline;
    case 0x4d:
      // Main with the first constraint flag set also keeps to baseline's limits, so "4d801f"
      // compares equal to "42e01f".
      return (iop & 0x80) ? kConstrainedBaseline : kMain;
    case 0x58:
      // Both flags must be tested before the single one, or constrained baseline would be reported
      // as baseline.
      if ((iop & 0xc0) == 0xc0) return kConstrainedBaseline;
      return (iop & 0x80) ? kBaseline : kExtended;
    case 0x64:
      return (iop & 0x0c) == 0x0c ? kConstrainedHigh : kHigh;
    default:
      return static_cast<int>(idc);
  }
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
    case Direction::kSendRecv:
      return "sendrecv";
    case Direction::kSendOnly:
      return "sendonly";
    case Direction::kRecvOnly:
      return "recvonly";
    case Direction::kInactive:
      return "inactive";
  }
  // Reached only by a value outside the enum, which then counts as neither sending nor receiving.
  return "inactive";
}

std::optional<Direction> DirectionFromName(std::string_view name) {
  // Searches through DirectionName, so the two mappings cannot drift apart. ReadMedia calls this
  // with arbitrary attribute keys and takes nullopt to mean "not a direction line".
  for (Direction d :
       {Direction::kSendRecv, Direction::kSendOnly, Direction::kRecvOnly, Direction::kInactive}) {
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

// Swaps the two halves to see a direction from the other end: sendonly becomes recvonly, while
// sendrecv and inactive stay as they are.
Direction Reverse(Direction d) { return Make(Receives(d), Sends(d)); }

Direction Intersect(Direction a, Direction b) {
  // Both arguments must be seen from the same end, so a remote's direction goes through Reverse
  // first. Sendrecv with recvonly gives recvonly; sendonly with recvonly gives inactive.
  return Make(Sends(a) && Sends(b), Receives(a) && Receives(b));
}

bool SameMimeType(std::string_view a, std::string_view b) { return EqualFold(a, b); }

std::string_view CodecName(std::string_view mime_type) {
  size_t slash = mime_type.find('/');
  // A name without a slash is returned whole. The result is a view into the argument and lives no
  // longer than it.
  return slash == std::string_view::npos ? mime_type : mime_type.substr(slash + 1);
}

bool CodecMatches(const CodecParameters& ours, const CodecParameters& theirs) {
  if (!EqualFold(ours.mime_type, theirs.mime_type) || ours.clock_rate != theirs.clock_rate) {
    return false;
  }
  // Zero stands for a count that was not given and means one, so "PCMU/8000" matches a codec
  // registered with one channel.
  if (std::max<uint16_t>(ours.channels, 1) != std::max<uint16_t>(theirs.channels, 1)) {
    return false;
  }
  if (EqualFold(CodecName(ours.mime_type), "H264")) {
    auto mode = [](const std::string& f) {
      std::string m = FmtpValue(f, "packetization-mode");
      // A missing packetization-mode means 0, so it matches an explicit "packetization-mode=0" but
      // not mode 1.
      return m.empty() ? std::string("0") : m;
    };
    if (mode(ours.fmtp) != mode(theirs.fmtp)) return false;
    auto a = H264Profile(FmtpValue(ours.fmtp, "profile-level-id"));
    auto b = H264Profile(FmtpValue(theirs.fmtp, "profile-level-id"));
    // An id that does not parse matches nothing, not even the same text on the other side. Levels
    // may differ: "42e01f" and "42e034" match.
    return a && b && *a == *b;
  }
  return true;
}

// All checks come before the one change, so a refused codec leaves the engine as it was.
// Registration order matters, because Find returns the first match.
tiltara::Status MediaEngine::RegisterCodec(CodecParameters codec, MediaKind kind) {
  auto slash = codec.mime_type.find('/');
  // The prefix must be exactly "audio" or "video" in lower case, although matching a remote codec
  // later ignores case.
  if (slash == std::string::npos || codec.mime_type.substr(0, slash) != MediaKindName(kind)) {
    return tiltara::Error("media engine: codec " + codec.mime_type + " is not " +
                          MediaKindName(kind));
  }
  if (codec.payload_type > 127) {
    return tiltara::Error("media engine: payload type " + std::to_string(codec.payload_type) +
                          " out of range");
  }
  auto& list = kind == MediaKind::kAudio ? audio_ : video_;
  // The cap counts audio and video together.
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
  // Returns a copy of our own entry, with our payload type and fmtp, not the remote's.
  for (const auto& c : Codecs(kind)) {
    if (CodecMatches(c, theirs)) return c;
  }
  return std::nullopt;
}

}  // namespace vidaro::rtc
