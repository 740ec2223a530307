// Reading and writing DCEP open and acknowledge messages.
#include "relay/pkg/rtc/sctp/dcep.h"

namespace vidaro::rtc::dcep {

// Converts DCEP OPEN messages between bytes and the Open struct. Both directions use the same
// layout: 12 fixed bytes with big-endian fields, then the label, then the protocol, with no
// terminators. ParseOpen accepts a message only if its type, channel type and total length agree,
// and copies the strings out of the input.
Result<Open> ParseOpen(std::span<const uint8_t> m) {
  if (m.size() < 12 || m[0] != kOpen) return Error("dcep: not an open message");
  Open o;
  o.channel_type = m[1];
  // Clears the ordering bit so that 0x82 is checked as 0x02, a timed channel that is also
  // unordered.
  const uint8_t base = o.channel_type & ~kUnorderedBit;
  if (base != kReliable && base != kPartialRetransmit && base != kPartialTimed) {
    return Error("dcep: unknown channel type");
  }
  o.priority = static_cast<uint16_t>((m[2] << 8) | m[3]);
  o.reliability = (uint32_t{m[4]} << 24) | (uint32_t{m[5]} << 16) | (uint32_t{m[6]} << 8) | m[7];
  const size_t label_len = static_cast<size_t>((m[8] << 8) | m[9]);
  const size_t protocol_len = static_cast<size_t>((m[10] << 8) | m[11]);
  // The lengths must account for every byte, so trailing data is refused too. A 4-byte label with
  // no protocol needs exactly 16 bytes. This check also bounds the two copies below.
  if (m.size() - 12 != label_len + protocol_len) return Error("dcep: lengths do not match");
  o.label.assign(reinterpret_cast<const char*>(m.data() + 12), label_len);
  o.protocol.assign(reinterpret_cast<const char*>(m.data() + 12 + label_len), protocol_len);
  return o;
}

Result<std::vector<uint8_t>> MarshalOpen(const Open& o) {
  // Each length has a 16-bit field; a longer string would be written with a truncated length.
  if (o.label.size() > 0xFFFF || o.protocol.size() > 0xFFFF) {
    return Error("dcep: label or protocol too long");
  }
  std::vector<uint8_t> m = {kOpen,
                            o.channel_type,
                            static_cast<uint8_t>(o.priority >> 8),
                            static_cast<uint8_t>(o.priority),
                            static_cast<uint8_t>(o.reliability >> 24),
                            static_cast<uint8_t>(o.reliability >> 16),
                            static_cast<uint8_t>(o.reliability >> 8),
                            static_cast<uint8_t>(o.reliability),
                            static_cast<uint8_t>(o.label.size() >> 8),
                            static_cast<uint8_t>(o.label.size()),
                            static_cast<uint8_t>(o.protocol.size() >> 8),
                            static_cast<uint8_t>(o.protocol.size())};
  m.insert(m.end(), o.label.begin(), o.label.end());
  m.insert(m.end(), o.protocol.begin(), o.protocol.end());
  return m;
}

}  // namespace vidaro::rtc::dcep
