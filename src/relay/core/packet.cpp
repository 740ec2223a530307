// RTP packets: parsing and writing the header.

#include "relay/core/packet.h"

#include "relay/core/bytes.h"

namespace vidaro::core {

// Converts RTP packets between wire bytes and Packet. Parsing moves one offset past the fixed
// 12-byte header, the CSRC list and the extension, checks the length left before each step, and
// then cuts padding off the end to find the payload. This overload only allocates the Packet and
// hands over to the one that fills it. Writing emits the same sections in the same order, but
// without padding.
Result<Packet> UnmarshalRTP(Bytes d) {
  Packet p;
  if (Status s = UnmarshalRTP(d, p); !s.ok()) return s.error();
  return p;
}

Status UnmarshalRTP(Bytes d, Packet& p) {
  if (d.size() < 12) return Error("rtp: packet too short");
  p.Version = d[0] >> 6;
  p.Padding = d[0] & 0x20;
  p.Extension = d[0] & 0x10;
  const size_t cc = d[0] & 0x0f;
  p.Marker = d[1] & 0x80;
  p.PayloadType = d[1] & 0x7f;
  p.SequenceNumber = Get16(&d[2]);
  p.Timestamp = Get32(&d[4]);
  p.SSRC = Get32(&d[8]);
  size_t at = 12;
  if (d.size() < at + cc * 4) return Error("rtp: packet too short");
  // A caller's packet may hold values from earlier use, and the loop below appends.
  p.CSRC.clear();
  for (size_t i = 0; i < cc; i++, at += 4) p.CSRC.push_back(Get32(&d[at]));
  if (p.Extension) {
    if (d.size() < at + 4) return Error("rtp: packet too short");
    p.ExtensionProfile = Get16(&d[at]);
    // The wire length counts 32-bit words after the 4-byte extension header: 2 means 8 bytes.
    const size_t len = size_t{Get16(&d[at + 2])} * 4;
    at += 4;
    if (d.size() < at + len) return Error("rtp: packet too short");
    p.ExtensionPayload.assign(d.begin() + at, d.begin() + at + len);
    at += len;
  } else {
    p.ExtensionProfile = 0;
    p.ExtensionPayload.clear();
  }
  size_t end = d.size();
  if (p.Padding) {
    const size_t pad = d[end - 1];
    // The last byte counts the padding including itself, so 0 is invalid and it may not reach back
    // into the header. With 20 bytes left and a last byte of 4, the payload is 16.
    if (pad == 0 || pad > end - at) return Error("rtp: bad padding");
    end -= pad;
  }
  p.Payload.assign(d.begin() + at, d.begin() + end);
  return {};
}

std::vector<uint8_t> MarshalRTP(const Packet& p) {
  std::vector<uint8_t> b;
  b.reserve(12 + p.CSRC.size() * 4 + p.ExtensionPayload.size() + 4 + p.Payload.size());
  // Rounded up to whole words: 5 bytes give 2 words, and the resize below adds 3 zero bytes.
  const size_t ext_words = (p.ExtensionPayload.size() + 3) / 4;
  b.push_back(static_cast<uint8_t>(p.Version << 6 | (p.Extension ? 0x10 : 0) |
                                   (p.CSRC.size() & 0x0f)));
  b.push_back(static_cast<uint8_t>((p.Marker ? 0x80 : 0) | (p.PayloadType & 0x7f)));
  Append16(b, p.SequenceNumber);
  Append32(b, p.Timestamp);
  Append32(b, p.SSRC);
  for (size_t i = 0; i < p.CSRC.size() && i < 15; i++) Append32(b, p.CSRC[i]);
  if (p.Extension) {
    Append16(b, p.ExtensionProfile);
    Append16(b, static_cast<uint16_t>(ext_words));
    b.insert(b.end(), p.ExtensionPayload.begin(), p.ExtensionPayload.end());
    b.resize(b.size() + ext_words * 4 - p.ExtensionPayload.size());
  }
  b.insert(b.end(), p.Payload.begin(), p.Payload.end());
  return b;
}

}  // namespace vidaro::core
