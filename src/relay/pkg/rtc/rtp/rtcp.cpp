// RTCP compound packets read and written: reports, SDES, BYE, NACK, PLI, FIR and the rest.
#include "relay/pkg/rtc/rtp/rtcp.h"

#include <algorithm>

#include "relay/core/bytes.h"

namespace vidaro::rtc::rtcp {
namespace {

using Span = std::span<const uint8_t>;

using core::Append16;
using core::Append24;
using core::Append32;
using core::Append64;
using core::Get16;
using core::Get24;
using core::Get32;
using core::Get64;
using core::Put16;

// These travel in the header's 5-bit count field. NACK and PLI share the value 1, so a format
// means nothing without the packet type beside it.
constexpr uint8_t kFmtNack = 1;
constexpr uint8_t kFmtPli = 1;
constexpr uint8_t kFmtFir = 4;

// Reads 24 bytes at `p` without a check of its own; ReadReports has verified the length for all
// blocks before it calls this.
ReportBlock ReadBlock(const uint8_t* p) {
  ReportBlock b;
  b.ssrc = Get32(p);
  b.fraction_lost = p[4];
  uint32_t lost = Get24(p + 5);
  if (lost & 0x800000) lost |= 0xFF000000;  // sign-extend the 24-bit count
  b.cumulative_lost = static_cast<int32_t>(lost);
  b.highest_sequence = Get32(p + 8);
  b.jitter = Get32(p + 12);
  b.last_sr = Get32(p + 16);
  b.delay_since_last_sr = Get32(p + 20);
  return b;
}

void WriteBlock(const ReportBlock& b, std::vector<uint8_t>& o) {
  Append32(o, b.ssrc);
  o.push_back(b.fraction_lost);
  // Holds the count to what a signed 24-bit field can express, so that a larger loss saturates
  // instead of changing sign when ReadBlock extends it.
  const int32_t lost = std::clamp(b.cumulative_lost, -0x800000, 0x7FFFFF);
  const auto u = static_cast<uint32_t>(lost);
  Append24(o, u);
  Append32(o, b.highest_sequence);
  Append32(o, b.jitter);
  Append32(o, b.last_sr);
  Append32(o, b.delay_since_last_sr);
}

// A sender report has 24 bytes ahead of its blocks (SSRC, NTP time, RTP time and two counts), a
// receiver report just the SSRC. With two blocks a sender report thus needs 24 + 48 = 72 bytes.
// Whatever follows the blocks is kept as the profile extension.
Result<Packet> ReadReports(uint8_t type, uint8_t count, Span body) {
  const size_t head = type == kSenderReport ? 24 : 4;
  if (body.size() < head + 24u * count) return Error("rtcp: truncated report");
  std::vector<ReportBlock> blocks;
  for (size_t i = 0; i < count; ++i) blocks.push_back(ReadBlock(&body[head + 24 * i]));
  auto ext = body.subspan(head + 24u * count);
  if (type == kReceiverReport) {
    return Packet{ReceiverReport{Get32(&body[0]), std::move(blocks), {ext.begin(), ext.end()}}};
  }
  SenderReport sr;
  sr.ssrc = Get32(&body[0]);
  sr.ntp_time = Get64(&body[4]);
  sr.rtp_time = Get32(&body[12]);
  sr.packet_count = Get32(&body[16]);
  sr.octet_count = Get32(&body[20]);
  sr.reports = std::move(blocks);
  sr.profile_extension.assign(ext.begin(), ext.end());
  return Packet{std::move(sr)};
}

// Walks the chunks with one offset that never passes the end of the body at the top of a round,
// which is what keeps the unsigned subtractions from wrapping. Bytes left after the last counted
// chunk are ignored.
Result<Packet> ReadSdes(uint8_t count, Span body) {
  SourceDescription sd;
  size_t off = 0;
  for (size_t c = 0; c < count; ++c) {
    if (body.size() - off < 4) return Error("rtcp: truncated SDES chunk");
    SdesChunk chunk{Get32(&body[off]), {}};
    const size_t start = off;
    off += 4;
    for (;;) {
      // Each chunk must carry its null end marker, even when the body stops exactly after an item.
      if (off >= body.size()) return Error("rtcp: SDES chunk without end");
      const uint8_t t = body[off];
      if (t == 0) {
        ++off;
        break;
      }
      // A non-zero type needs its length byte, and then that many bytes of text, before either is
      // used.
      if (body.size() - off < 2) return Error("rtcp: truncated SDES item");
      const size_t len = body[off + 1];
      if (body.size() - off - 2 < len) return Error("rtcp: truncated SDES item");
      chunk.items.push_back({t, std::string(reinterpret_cast<const char*>(&body[off + 2]), len)});
      off += 2 + len;
    }
    // The end marker's null bytes run to the chunk's 32-bit boundary.
    off = start + (off - start + 3) / 4 * 4;
    // Rounding up can step past the body. An SSRC, an item with 6 bytes of text and the marker
    // take 4 + 8 + 1 = 13 bytes, so the chunk claims 16, and a body that stops at 13 is refused
    // here.
    if (off > body.size()) return Error("rtcp: truncated SDES chunk");
    sd.chunks.push_back(std::move(chunk));
  }
  return Packet{std::move(sd)};
}

// The reason is optional: it is there only if bytes remain after the sources, led by its length
// byte. Zeros that pad it to a word are left unread.
Result<Packet> ReadBye(uint8_t count, Span body) {
  if (body.size() < 4u * count) return Error("rtcp: truncated BYE");
  Goodbye bye;
  for (size_t i = 0; i < count; ++i) bye.sources.push_back(Get32(&body[4 * i]));
  const size_t off = 4u * count;
  if (off < body.size()) {
    const size_t len = body[off];
    if (body.size() - off - 1 < len) return Error("rtcp: truncated BYE reason");
    bye.reason.assign(reinterpret_cast<const char*>(&body[off + 1]), len);
  }
  return Packet{std::move(bye)};
}

// For feedback the header's count field is the format. The first 8 bytes are the sender and media
// SSRCs, and the layout of the rest depends on type and format together.
Result<Packet> ReadFeedback(uint8_t type, uint8_t fmt, Span body) {
  if (body.size() < 8) return Error("rtcp: truncated feedback");
  const uint32_t sender = Get32(&body[0]);
  const uint32_t media = Get32(&body[4]);
  auto fci = body.subspan(8);
  if (type == kTransportFeedback && fmt == kFmtNack) {
    if (fci.size() % 4 != 0 || fci.empty()) return Error("rtcp: bad NACK");
    Nack n{sender, media, {}};
    for (size_t i = 0; i < fci.size(); i += 4) {
      const uint16_t pid = Get16(&fci[i]);
      const uint16_t blp = Get16(&fci[i + 2]);
      n.lost.push_back(pid);
      for (int b = 0; b < 16; ++b) {
        // Bit b stands for the packet b + 1 after the PID: PID 100 with mask 0x0005 gives 100, 101
        // and 103. The cast wraps the sum, so bit 0 after 65535 is 0.
        if (blp & (1u << b)) n.lost.push_back(static_cast<uint16_t>(pid + b + 1));
      }
    }
    return Packet{std::move(n)};
  }
  if (type == kPayloadFeedback && fmt == kFmtPli) return Packet{PictureLoss{sender, media}};
  if (type == kPayloadFeedback && fmt == kFmtFir) {
    // Each entry takes 8 bytes: the SSRC, the sequence number and three reserved bytes that are
    // skipped. The media SSRC of the common header is not kept.
    if (fci.size() % 8 != 0 || fci.empty()) return Error("rtcp: bad FIR");
    FullIntraRequest fir{sender, {}};
    for (size_t i = 0; i < fci.size(); i += 8) fir.entries.push_back({Get32(&fci[i]), fci[i + 4]});
    return Packet{std::move(fir)};
  }
  // Keeps the whole body, both SSRCs included, so that the RawPacket writer can put the packet out
  // again as it was read.
  return Packet{RawPacket{type, fmt, {body.begin(), body.end()}}};
}

// `count` means blocks, chunks, sources or a format depending on the type, and `body` comes
// without header or padding. Types with no reader of their own, kApplication among them, are
// passed through raw rather than refused.
Result<Packet> ReadOne(uint8_t type, uint8_t count, Span body) {
  switch (type) {
    case kSenderReport:
    case kReceiverReport:
      return ReadReports(type, count, body);
    case kSourceDescription:
      return ReadSdes(count, body);
    case kGoodbye:
      return ReadBye(count, body);
    case kTransportFeedback:
    case kPayloadFeedback:
      return ReadFeedback(type, count, body);
    default:
      return Packet{RawPacket{type, count, {body.begin(), body.end()}}};
  }
}

// Header with a zero length; Close() fills the length once the body is written.
size_t Open(std::vector<uint8_t>& o, uint8_t count, uint8_t type) {
  const size_t at = o.size();
  // 0x80 puts version 2 in the top two bits and leaves the padding bit clear: three blocks give
  // 0x83. A count above 31 would spill into the padding bit, so the writers check it before they
  // call this.
  o.push_back(static_cast<uint8_t>(0x80 | count));
  o.push_back(type);
  Append16(o, 0);
  // An offset and not a pointer, because the vector may reallocate while the body is appended.
  return at;
}
// Fills to a 32-bit boundary with zeros, then writes the length as words minus one: a receiver
// report without blocks is 8 bytes and gets 1. The padding bit is not set for these zeros, so they
// count as part of the body.
Status Close(std::vector<uint8_t>& o, size_t at) {
  while ((o.size() - at) % 4 != 0) o.push_back(0);
  const size_t words = (o.size() - at) / 4 - 1;
  if (words > 0xFFFF) return Error("rtcp: packet too long");
  Put16(&o[at + 2], static_cast<uint16_t>(words));
  return {};
}

// Visitor with one overload for each alternative of Packet; a new alternative won't compile in
// Append until it has one here. An overload may fail after it has written part of a packet, and
// relies on Append to cut that off.
struct Writer {
  std::vector<uint8_t>& o;

  Status operator()(const SenderReport& p) {
    if (p.reports.size() > 31) return Error("rtcp: more than 31 report blocks");
    const size_t at = Open(o, static_cast<uint8_t>(p.reports.size()), kSenderReport);
    Append32(o, p.ssrc);
    Append64(o, p.ntp_time);
    Append32(o, p.rtp_time);
    Append32(o, p.packet_count);
    Append32(o, p.octet_count);
    for (const auto& b : p.reports) WriteBlock(b, o);
    // An uneven extension can't simply be padded: ReadReports would hand the zeros back as part of
    // it.
    if (p.profile_extension.size() % 4 != 0) return Error("rtcp: extension not in words");
    o.insert(o.end(), p.profile_extension.begin(), p.profile_extension.end());
    return Close(o, at);
  }
  Status operator()(const ReceiverReport& p) {
    if (p.reports.size() > 31) return Error("rtcp: more than 31 report blocks");
    const size_t at = Open(o, static_cast<uint8_t>(p.reports.size()), kReceiverReport);
    Append32(o, p.ssrc);
    for (const auto& b : p.reports) WriteBlock(b, o);
    if (p.profile_extension.size() % 4 != 0) return Error("rtcp: extension not in words");
    o.insert(o.end(), p.profile_extension.begin(), p.profile_extension.end());
    return Close(o, at);
  }
  Status operator()(const SourceDescription& p) {
    if (p.chunks.size() > 31) return Error("rtcp: more than 31 SDES chunks");
    const size_t at = Open(o, static_cast<uint8_t>(p.chunks.size()), kSourceDescription);
    for (const auto& c : p.chunks) {
      const size_t start = o.size();
      Append32(o, c.ssrc);
      for (const auto& it : c.items) {
        // Type 0 would read as the end of the chunk, and the length has to fit one byte.
        if (it.type == 0 || it.text.size() > 255) return Error("rtcp: bad SDES item");
        o.push_back(it.type);
        o.push_back(static_cast<uint8_t>(it.text.size()));
        o.insert(o.end(), it.text.begin(), it.text.end());
      }
      // At least one null is written even if the items already end on a boundary, since ReadSdes
      // needs the marker. After 4 + 8 bytes this makes 13, filled up to 16.
      o.push_back(0);
      while ((o.size() - start) % 4 != 0) o.push_back(0);
    }
    return Close(o, at);
  }
  Status operator()(const Goodbye& p) {
    if (p.sources.size() > 31) return Error("rtcp: more than 31 BYE sources");
    if (p.reason.size() > 255) return Error("rtcp: BYE reason too long");
    const size_t at = Open(o, static_cast<uint8_t>(p.sources.size()), kGoodbye);
    for (uint32_t s : p.sources) Append32(o, s);
    // An empty reason leaves out the length byte as well; ReadBye gives an empty string in either
    // case.
    if (!p.reason.empty()) {
      o.push_back(static_cast<uint8_t>(p.reason.size()));
      o.insert(o.end(), p.reason.begin(), p.reason.end());
    }
    return Close(o, at);
  }
  Status operator()(const Nack& p) {
    // ReadFeedback refuses a NACK without pairs, so none is written.
    if (p.lost.empty()) return Error("rtcp: NACK without lost packets");
    const size_t at = Open(o, kFmtNack, kTransportFeedback);
    Append32(o, p.sender_ssrc);
    Append32(o, p.media_ssrc);
    for (auto [pid, blp] : PackNack(p.lost)) {
      Append16(o, pid);
      Append16(o, blp);
    }
    return Close(o, at);
  }
  Status operator()(const PictureLoss& p) {
    const size_t at = Open(o, kFmtPli, kPayloadFeedback);
    Append32(o, p.sender_ssrc);
    Append32(o, p.media_ssrc);
    return Close(o, at);
  }
  Status operator()(const FullIntraRequest& p) {
    if (p.entries.empty()) return Error("rtcp: FIR without entries");
    const size_t at = Open(o, kFmtFir, kPayloadFeedback);
    Append32(o, p.sender_ssrc);
    Append32(o, 0);  // media source: unused for FIR
    for (const auto& e : p.entries) {
      Append32(o, e.ssrc);
      o.push_back(e.sequence);
      o.insert(o.end(), 3, 0);
    }
    return Close(o, at);
  }
  Status operator()(const RawPacket& p) {
    // The field has 5 bits, and Open would let a larger count run over into the flags.
    if (p.count > 31) return Error("rtcp: count above 31");
    if (p.body.size() % 4 != 0) return Error("rtcp: body not in words");
    const size_t at = Open(o, p.count, p.type);
    o.insert(o.end(), p.body.begin(), p.body.end());
    return Close(o, at);
  }
};

}  // namespace

// All or nothing: an error in any packet fails the whole datagram, and the packets read before it
// are discarded. Each round moves on by at least the 4 header bytes, so the loop ends.
Result<std::vector<Packet>> Parse(std::span<const uint8_t> d) {
  if (d.empty()) return Error("rtcp: empty packet");
  if (d.size() > kMaxCompoundSize) return Error("rtcp: packet too long");
  std::vector<Packet> out;
  size_t off = 0;
  while (off < d.size()) {
    if (d.size() - off < 4) return Error("rtcp: truncated header");
    if ((d[off] >> 6) != 2) return Error("rtcp: version is not 2");
    const bool padding = (d[off] & 0x20) != 0;
    const uint8_t count = d[off] & 0x1F;
    const uint8_t type = d[off + 1];
    // The field holds the length in 32-bit words minus one, header included: 1 means 8 bytes. It
    // is widened to size_t before the arithmetic, so 0xFFFF gives 262144 without wrapping.
    const size_t len = (size_t{Get16(&d[off + 2])} + 1) * 4;
    if (len > d.size() - off) return Error("rtcp: length overruns the packet");
    auto body = d.subspan(off + 4, len - 4);
    if (padding) {
      if (off + len != d.size()) return Error("rtcp: padding before the last packet");
      // The last byte tells how many bytes to strip, itself included. Zero therefore makes no
      // sense, while a value equal to the body's size is allowed and leaves an empty body for
      // ReadOne to judge.
      const uint8_t pad = body.empty() ? 0 : body.back();
      if (pad == 0 || pad > body.size()) return Error("rtcp: bad padding");
      body = body.first(body.size() - pad);
    }
    auto p = ReadOne(type, count, body);
    if (!p.ok()) return p.error();
    out.push_back(std::move(*p));
    off += len;
  }
  return out;
}

// On failure `out` is cut back to its earlier size, so packets already in it stay whole and the
// caller may go on appending.
Status Append(const Packet& packet, std::vector<uint8_t>& out) {
  const size_t before = out.size();
  auto s = std::visit(Writer{out}, packet);
  if (!s.ok()) out.resize(before);
  return s;
}

Result<std::vector<uint8_t>> Marshal(std::span<const Packet> packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) {
    if (auto s = Append(p, out); !s.ok()) return s.error();
  }
  // The same limit as in Parse, checked on the total here because Append sets no bound on the
  // buffer it extends.
  if (out.size() > kMaxCompoundSize) return Error("rtcp: packet too long");
  return out;
}

// Each number goes into the first pair whose PID it equals or follows by at most 16, else it opens
// a new pair. 100, 101, 103 become one pair, PID 100 with mask 0x0005. The distance is taken
// modulo 2^16, so 0 fits behind 65535, but 99 after 100 is 65535 away and gets its own pair.
// Repeats change nothing. Ascending input packs tightest.
std::vector<std::pair<uint16_t, uint16_t>> PackNack(std::span<const uint16_t> lost) {
  std::vector<std::pair<uint16_t, uint16_t>> pairs;
  for (uint16_t seq : lost) {
    bool placed = false;
    for (auto& [pid, blp] : pairs) {
      const auto d = static_cast<uint16_t>(seq - pid);
      if (d == 0) {
        placed = true;
      } else if (d <= 16) {
        blp |= static_cast<uint16_t>(1u << (d - 1));
        placed = true;
      }
      if (placed) break;
    }
    if (!placed) pairs.emplace_back(seq, 0);
  }
  return pairs;
}

// A source's first request carries 0 and each later one adds 1, wrapping from 255 to 0. A resend
// of the same request must therefore reuse the returned value and not call this again.
FullIntraRequest FirWriter::Next(uint32_t media_ssrc) {
  auto it = std::find_if(counts_.begin(), counts_.end(),
                         [&](const FirEntry& e) { return e.ssrc == media_ssrc; });
  if (it == counts_.end()) {
    // Oldest by first request, not by last use, since entries never move. The limit bounds the
    // list at 64; a source that was dropped starts again from 0.
    if (counts_.size() >= 64) counts_.erase(counts_.begin());  // the oldest source gives way
    counts_.push_back({media_ssrc, 0});
    // push_back and erase may invalidate iterators, so `it` is taken afresh.
    it = counts_.end() - 1;
  } else {
    ++it->sequence;
  }
  return {sender_ssrc_, {*it}};
}

}  // namespace vidaro::rtc::rtcp
