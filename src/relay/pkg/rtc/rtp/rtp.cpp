// Parsing and writing of RTP packets and their header extensions.
#include "relay/pkg/rtc/rtp/rtp.h"

#include <algorithm>

#include "relay/core/bytes.h"

namespace vidaro::rtc::rtp {
namespace {

using core::Append16;
using core::Append32;
using core::Get16;
using core::Get32;

// Converts between raw RTP packets and Packet or Header values, including both RFC 8285 extension
// forms. Parse walks the fixed header, CSRC list, extension block and padding in wire order,
// checking the remaining size before each step, and leaves the payload as a view into the input.
// Marshal works the other way through MarshalHeader, which picks the extension form from the
// elements themselves. FitsOneByte and ElementsSize are shared by MarshalSize and MarshalHeader,
// so the predicted and written sizes follow the same rule. SequenceUnwrapper stands apart and
// keeps its own state between calls.
bool IsTwoByte(uint16_t profile) { return (profile & 0xFFF0) == kTwoByteProfile; }

// One-byte elements need ids 1..14 and 1..16 bytes of data.
bool FitsOneByte(const std::vector<Extension>& e) {
  // The answer covers the whole block: a single element with id 15, or with empty data, moves
  // every element to the two-byte form. An empty list also yields true, so callers test for
  // emptiness separately.
  return std::all_of(e.begin(), e.end(), [](const Extension& x) {
    return x.id >= 1 && x.id <= 14 && !x.data.empty() && x.data.size() <= 16;
  });
}

// Counts one or two header bytes per element and rounds up to whole 32-bit words. One element with
// 3 data bytes takes 1 + 3 = 4 bytes in the one-byte form, but 2 + 3 = 5, rounded to 8, in the
// two-byte form.
size_t ElementsSize(const std::vector<Extension>& e, bool one_byte) {
  size_t n = 0;
  for (const auto& x : e) n += (one_byte ? 1 : 2) + x.data.size();
  return (n + 3) / 4 * 4;
}

Status ParseElements(std::span<const uint8_t> block, bool one_byte, std::vector<Extension>& out) {
  size_t i = 0;
  while (i < block.size()) {
    const uint8_t b = block[i];
    if (b == 0) {  // padding between elements
      ++i;
      continue;
    }
    Extension x;
    size_t len;
    if (one_byte) {
      x.id = b >> 4;
      // 15 is reserved and 0 is padding only as a whole zero byte: either ends the block.
      if (x.id == 15 || x.id == 0) break;
      // The low four bits hold the length minus one, so 0x31 is id 3 with 2 data bytes. A
      // zero-length element cannot be expressed in this form.
      len = (b & 0x0F) + 1u;
      ++i;
    } else {
      if (i + 2 > block.size()) return Error("rtp: truncated extension element");
      x.id = b;
      len = block[i + 1];
      i += 2;
    }
    // i is already past the element header and at most block.size(), so the subtraction cannot
    // wrap.
    if (len > block.size() - i) return Error("rtp: extension element overruns its block");
    x.data.assign(block.begin() + static_cast<ptrdiff_t>(i),
                  block.begin() + static_cast<ptrdiff_t>(i + len));
    i += len;
    out.push_back(std::move(x));
  }
  return {};
}

}  // namespace

const Extension* Header::FindExtension(uint8_t id) const {
  for (const auto& x : extensions) {
    if (x.id == id) return &x;
  }
  return nullptr;
}

Status Header::SetExtension(uint8_t id, std::span<const uint8_t> data) {
  if (id == 0) return Error("rtp: extension id 0 is reserved");
  if (data.size() > 255) return Error("rtp: extension element too long");
  // Elements cannot be mixed into a block of another profile, because that block is kept as opaque
  // bytes in extension_payload.
  if (extension && extension_profile != kOneByteProfile && !IsTwoByte(extension_profile)) {
    return Error("rtp: packet carries a foreign extension profile");
  }
  if (!extension) extension_profile = kOneByteProfile;  // the writer picks the form it needs
  extension = true;
  for (auto& x : extensions) {
    if (x.id == id) {
      x.data.assign(data.begin(), data.end());
      return {};
    }
  }
  extensions.push_back({id, {data.begin(), data.end()}});
  return {};
}

size_t Header::MarshalSize() const {
  size_t n = 12 + 4 * csrc.size();
  if (!extension) return n;
  // The 4 is the profile and word count that precede the block.
  if (!extensions.empty()) return n + 4 + ElementsSize(extensions, FitsOneByte(extensions));
  return n + 4 + (extension_payload.size() + 3) / 4 * 4;
}

Result<Packet> Parse(std::span<const uint8_t> d) {
  if (d.size() < 12) return Error("rtp: packet too short");
  if (d.size() > kMaxPacketSize) return Error("rtp: packet too long");
  if ((d[0] >> 6) != 2) return Error("rtp: version is not 2");
  Packet p;
  Header& h = p.header;
  h.padding = (d[0] & 0x20) != 0;
  h.extension = (d[0] & 0x10) != 0;
  const size_t cc = d[0] & 0x0F;
  h.marker = (d[1] & 0x80) != 0;
  h.payload_type = d[1] & 0x7F;
  h.sequence = Get16(&d[2]);
  h.timestamp = Get32(&d[4]);
  h.ssrc = Get32(&d[8]);
  size_t off = 12;
  // The fixed 12 bytes were checked above; a count of 15 needs 60 more before any CSRC is read.
  if (d.size() < off + 4 * cc) return Error("rtp: truncated CSRC list");
  for (size_t i = 0; i < cc; ++i, off += 4) h.csrc.push_back(Get32(&d[off]));
  if (h.extension) {
    if (d.size() < off + 4) return Error("rtp: truncated extension header");
    h.extension_profile = Get16(&d[off]);
    const size_t words = Get16(&d[off + 2]);
    off += 4;
    // The length field counts 32-bit words without its own 4-byte header, so a value of 2 means 8
    // bytes of block.
    if (d.size() - off < 4 * words) return Error("rtp: truncated extension");
    auto block = d.subspan(off, 4 * words);
    if (h.extension_profile == kOneByteProfile || IsTwoByte(h.extension_profile)) {
      if (auto s = ParseElements(block, h.extension_profile == kOneByteProfile, h.extensions);
          !s.ok()) {
        return s.error();
      }
    } else {
      h.extension_payload.assign(block.begin(), block.end());
    }
    off += 4 * words;
  }
  size_t end = d.size();
  if (h.padding) {
    const uint8_t pad = d[d.size() - 1];
    // The last byte counts itself, so zero is invalid, and it may not reach back into the header.
    // In a 20-byte packet with a 12-byte header and a last byte of 4, the payload is 4 bytes.
    if (pad == 0 || pad > end - off) return Error("rtp: bad padding");
    p.padding_size = pad;
    end -= pad;
  }
  p.payload = d.subspan(off, end - off);
  return p;
}

Status MarshalHeader(const Header& h, std::vector<uint8_t>& o) {
  // Every check runs before the first byte is appended, so a failure leaves the output as it was.
  // The CSRC count has four bits and the payload type seven; larger values would spill into
  // neighbouring flags.
  if (h.csrc.size() > 15) return Error("rtp: more than 15 CSRCs");
  if (h.payload_type > 127) return Error("rtp: payload type above 127");
  const bool one_byte = FitsOneByte(h.extensions);
  if (h.extension) {
    const size_t block = h.extensions.empty() ? (h.extension_payload.size() + 3) / 4 * 4
                                              : ElementsSize(h.extensions, one_byte);
    if (block / 4 > 0xFFFF) return Error("rtp: extension block too long");
    for (const auto& x : h.extensions) {
      if (x.id == 0 || x.data.size() > 255) return Error("rtp: bad extension element");
    }
  }
  o.push_back(static_cast<uint8_t>(0x80 | (h.padding ? 0x20 : 0) | (h.extension ? 0x10 : 0) |
                                   h.csrc.size()));
  o.push_back(static_cast<uint8_t>((h.marker ? 0x80 : 0) | h.payload_type));
  Append16(o, h.sequence);
  Append32(o, h.timestamp);
  Append32(o, h.ssrc);
  for (uint32_t c : h.csrc) Append32(o, c);
  if (!h.extension) return {};
  // Alignment is measured from here rather than from the start of the buffer, since the caller may
  // already have bytes in it.
  const size_t start = o.size();
  if (h.extensions.empty()) {
    Append16(o, h.extension_profile);
    Append16(o, static_cast<uint16_t>((h.extension_payload.size() + 3) / 4));
    o.insert(o.end(), h.extension_payload.begin(), h.extension_payload.end());
  } else {
    // The two-byte form keeps the caller's app bits when the caller already chose it.
    const uint16_t profile = one_byte                         ? kOneByteProfile
                             : IsTwoByte(h.extension_profile) ? h.extension_profile
                                                              : kTwoByteProfile;
    Append16(o, profile);
    Append16(o, static_cast<uint16_t>(ElementsSize(h.extensions, one_byte) / 4));
    for (const auto& x : h.extensions) {
      if (one_byte) {
        // Id 3 with 2 data bytes becomes 0x31. FitsOneByte has ruled out empty data, so the
        // subtraction stays in range.
        o.push_back(static_cast<uint8_t>((x.id << 4) | (x.data.size() - 1)));
      } else {
        o.push_back(x.id);
        o.push_back(static_cast<uint8_t>(x.data.size()));
      }
      o.insert(o.end(), x.data.begin(), x.data.end());
    }
  }
  while ((o.size() - start) % 4 != 0) o.push_back(0);
  return {};
}

Result<std::vector<uint8_t>> Marshal(const Header& header, std::span<const uint8_t> payload,
                                     uint8_t padding) {
  // Works on a copy so that the padding bit follows the argument, whatever the caller's header
  // says.
  Header h = header;
  h.padding = padding != 0;
  std::vector<uint8_t> o;
  o.reserve(h.MarshalSize() + payload.size() + padding);
  if (auto s = MarshalHeader(h, o); !s.ok()) return s.error();
  o.insert(o.end(), payload.begin(), payload.end());
  if (padding != 0) {
    // Padding is zeros followed by its own length: a padding of 4 writes 0, 0, 0, 4.
    o.insert(o.end(), padding - 1u, 0);
    o.push_back(padding);
  }
  if (o.size() > kMaxPacketSize) return Error("rtp: packet too long");
  return o;
}

int64_t SequenceUnwrapper::Unwrap(uint16_t seq) {
  if (!started_) {
    started_ = true;
    last_ = seq;
    return last_;
  }
  // The 16-bit difference read as signed picks the nearest direction around the wrap. With last_
  // at 65535, seq 2 gives +3 and 65538; seq 65534 after that gives -4 and 65534.
  const auto delta =
      static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(last_)));
  const int64_t v = last_ + delta;
  // A late packet gets its lower number but does not move the reference back, so results can go
  // down between calls.
  if (v > last_) last_ = v;
  return v;
}

}  // namespace vidaro::rtc::rtp
