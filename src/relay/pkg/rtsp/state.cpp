// RTSP connection states as text, and the time-outs of each mode.
#include "relay/pkg/rtsp/state.h"

namespace vidaro::rtsp {

std::string StateString(uint8_t state) {
  switch (state) {
    case 0: return "NONE";
    case 1: return "CONN";
    case 2: return "SETUP";
    case 3: return "PLAY";
    default: return std::to_string(state);
  }
}

Result<HandleTimeouts> TimeoutsFor(uint8_t mode, int timeout_s, int keepalive_s,
                                   bool has_receivers) {
  using std::chrono::seconds;
  HandleTimeouts t;
  switch (static_cast<Mode>(mode)) {
    case Mode::kActiveProducer: {
      // The keep-alive goes out 5 seconds before the session would lapse: 60 announced gives 55.
      // At 5 or less, 0 for none announced included, it is 25.
      t.keepalive = seconds(keepalive_s <= 5 ? 25 : keepalive_s - 5);
      if (timeout_s > 0) {
        t.read = seconds(timeout_s);
      } else {
        // Without receivers, the wait must outlast the keep-alive interval: 25 gives 30.
        t.read = has_receivers ? seconds(5) : t.keepalive + seconds(5);
      }
      return t;
    }
    // `timeout_s` has no effect in this mode.
    case Mode::kPassiveConsumer: t.read = seconds(60); return t;
    case Mode::kPassiveProducer: t.read = seconds(timeout_s > 0 ? timeout_s : 15); return t;
    default: return Error("wrong RTSP conn mode: " + std::to_string(mode));
  }
}

Result<std::vector<RtcpPacket>> ParseRTCP(core::Bytes frame) {
  std::vector<RtcpPacket> out;
  while (!frame.empty()) {
    if (frame.size() < 4) return Error("rtcp: packet too short");
    RtcpPacket p;
    if ((frame[0] >> 6) != 2) return Error("rtcp: wrong version");
    p.header.padding = (frame[0] & 0x20) != 0;
    p.header.count = frame[0] & 0x1F;
    p.header.type = frame[1];
    p.header.length = static_cast<uint16_t>((frame[2] << 8) | frame[3]);
    // The length field counts 32-bit words minus one, so 6 means 28 bytes. The size is at least 4,
    // so each round consumes something and the loop ends.
    const size_t size = (size_t{p.header.length} + 1) * 4;
    if (frame.size() < size) return Error("rtcp: packet too short");
    p.body.assign(frame.begin() + 4, frame.begin() + size);
    if (p.header.padding) {
      // The last byte of a padded packet counts the padding, itself included, so it must be
      // between 1 and the body size. The padding stays in the body.
      const size_t pad = p.body.empty() ? 0 : p.body.back();
      if (pad == 0 || pad > p.body.size()) return Error("rtcp: bad padding");
    }
    frame = frame.subspan(size);
    out.push_back(std::move(p));
  }
  if (out.empty()) return Error("rtcp: empty frame");
  return out;
}

std::optional<RTCP> ReadRTCP(uint8_t channel, core::Bytes frame) {
  if (frame.size() < 4 || (frame[0] >> 6) != 2) return std::nullopt;
  auto packets = ParseRTCP(frame);
  if (!packets) return std::nullopt;
  RTCP r;
  r.Channel = channel;
  // Copied before the move below empties `packets`.
  r.Header = packets->front().header;
  r.Packets = std::move(*packets);
  return r;
}

}  // namespace vidaro::rtsp
