// FLV headers and tags: codec configurations, metadata and frame packets.

#include "relay/pkg/flv/flv.h"

#include <algorithm>
#include <string_view>

#include "relay/core/bytes.h"
#include "relay/pkg/aac/aac.h"
#include "relay/pkg/h264/h264.h"
#include "relay/pkg/h265/h265.h"

namespace vidaro::flv {
namespace {

constexpr uint8_t kCodecAVC = 7;
constexpr uint8_t kSoundAAC = 10;
constexpr uint8_t kPacketConfig = 0;
constexpr uint8_t kPacketFrames = 1;
constexpr uint8_t kPacketFramesX = 3;  // extended form without a composition time
constexpr size_t kLegacyVideoHead = 5;
constexpr size_t kExtendedHead = 5;
constexpr size_t kAudioHead = 2;
constexpr uint32_t kMaxHeaderExtra = 64 * 1024;

// A signed 24-bit composition time (milliseconds) in `clock_rate` ticks, as the packets' offset
// field holds it: never below 0 nor above what 16 bits hold.
uint16_t CompositionOffset(const uint8_t* b, uint32_t clock_rate) {
  int64_t ms = core::Get24(b);
  if (ms & 0x800000) ms -= 0x1000000;
  const int64_t ticks = ms * clock_rate / 1000;
  return static_cast<uint16_t>(std::clamp<int64_t>(ticks, 0, 0xFFFF));
}

bool Contains(Bytes data, std::string_view what) {
  return std::search(data.begin(), data.end(), what.begin(), what.end()) != data.end();
}

}  // namespace

Result<uint32_t> ParseHeader(Bytes b) {
  if (b.size() < kHeaderSize || b[0] != 'F' || b[1] != 'L' || b[2] != 'V') {
    return Error("flv: wrong header");
  }
  const uint32_t offset = uint32_t{b[5]} << 24 | uint32_t{b[6]} << 16 | uint32_t{b[7]} << 8 | b[8];
  // Room for a longer header, not for an allocation the size of a file.
  if (offset < kHeaderSize || offset > kHeaderSize + kMaxHeaderExtra) {
    return Error("flv: wrong header");
  }
  return offset;
}

TagHeader ParseTagHeader(Bytes b) {
  TagHeader h;
  if (b.size() < kTagHeaderSize) return h;
  h.type = b[4];
  h.size = core::Get24(&b[5]);
  h.timestamp = core::Get24(&b[8]) | uint32_t{b[11]} << 24;
  return h;
}

core::CodecPtr VideoConfig(Bytes d) {
  if (d.size() < 5) return nullptr;
  if ((d[0] & 0x80) == 0) {
    if ((d[0] & 0x0F) != kCodecAVC || d[1] != kPacketConfig) return nullptr;
    return h264::ConfigToCodec(d.subspan(kLegacyVideoHead));
  }
  if ((d[0] & 0x0F) != kPacketConfig || !std::equal(d.begin() + 1, d.begin() + 5, "hvc1")) {
    return nullptr;
  }
  return h265::ConfigToCodec(d.subspan(kExtendedHead));
}

core::CodecPtr AudioConfig(Bytes d) {
  if (d.size() < kAudioHead || d[0] >> 4 != kSoundAAC || d[1] != kPacketConfig) return nullptr;
  return aac::ConfigToCodec(d.subspan(kAudioHead));
}

bool ReadMetadata(Bytes d, MetaHints& hints) {
  if (!Contains(d, "onMetaData")) return false;
  if (!Contains(d, "videocodecid") && !Contains(d, "width") && !Contains(d, "framerate")) {
    hints.video = false;
  }
  if (!Contains(d, "audiocodecid")) hints.audio = false;
  return true;
}

std::shared_ptr<core::Packet> TagPacket(const TagHeader& tag, Bytes d, uint32_t clock_rate) {
  size_t cut = 0;
  size_t composition = 0;  // where the frame's composition time stands; 0: none
  if (tag.type == kTagAudio) {
    if (d.size() < kAudioHead || d[1] == kPacketConfig) return nullptr;
    cut = kAudioHead;
  } else if (tag.type == kTagVideo) {
    if (d.empty()) return nullptr;
    const bool extended = d[0] & 0x80;
    const uint8_t type = extended ? d[0] & 0x0F : (d.size() > 1 ? d[1] : 0xFF);
    if (!extended && type == kPacketFrames) {
      cut = kLegacyVideoHead;
      composition = 2;
    } else if (extended && type == kPacketFrames) {
      cut = 8;  // header byte, four-character code, composition time
      composition = 5;
    } else if (extended && type == kPacketFramesX) {
      cut = kExtendedHead;
    } else {
      return nullptr;
    }
  } else {
    return nullptr;
  }
  if (d.size() < cut) return nullptr;
  auto p = std::make_shared<core::Packet>();
  p->Version = 0;
  p->PayloadType = tag.type;
  // The tag's time is the decoding time; frames shown later (B-frames) carry the difference.
  p->Timestamp = static_cast<uint32_t>(uint64_t{tag.timestamp} * clock_rate / 1000);
  if (composition != 0) p->ExtensionProfile = CompositionOffset(&d[composition], clock_rate);
  p->Payload.assign(d.begin() + static_cast<ptrdiff_t>(cut), d.end());
  return p;
}

}  // namespace vidaro::flv
