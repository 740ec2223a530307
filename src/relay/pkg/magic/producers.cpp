// The producers of bare byte streams, and the choice among them by format.

#include "relay/pkg/magic/producers.h"

#include <algorithm>
#include <array>

#include "relay/core/helpers.h"
#include "relay/core/node.h"
#include "relay/core/read_buffer.h"
#include "relay/pkg/aac/producer.h"
#include "relay/pkg/flv/producer.h"
#include "relay/pkg/h264/annexb/annexb.h"
#include "relay/pkg/h264/h264.h"
#include "relay/pkg/h264/rtp.h"
#include "relay/pkg/h265/h265.h"
#include "relay/pkg/h265/rtp.h"
#include "relay/pkg/magic/bitstream.h"
#include "relay/pkg/magic/magic.h"
#include "relay/pkg/magic/probe_read.h"
#include "relay/pkg/mpjpeg/mpjpeg.h"
#include "relay/pkg/mjpeg/jpeg.h"
#include "relay/pkg/mjpeg/rtp.h"
#include "relay/pkg/mpegts/mpegts.h"
#include "relay/pkg/wav/wav.h"
#include "relay/pkg/y4m/stream.h"

namespace vidaro::magic {

using core::Codec;
using core::Media;

namespace {

// Turns a bare byte stream into a producer and, on the sending side, a video track into single
// pictures. Open peeks at the start, picks the format and hands the same read buffer to one
// producer. The producers defined here take bytes in Feed, cut them into pictures, units or
// packets and write each to the first receiver, if there is one. Keyframe works the other way:
// AddTrack ties a sender and, where needed, a conversion stage to the track, and the writer's Take
// drains the senders, passing on JPEG pictures and H.264/H.265 key units and dropping the rest.
core::CodecPtr JpegCodec() {
  auto c = std::make_shared<Codec>();
  c->Name = "JPEG";
  c->ClockRate = 90000;
  c->PayloadType = core::kPayloadTypeRaw;
  return c;
}

std::shared_ptr<core::Packet> FramePacket(std::vector<uint8_t> payload) {
  auto p = std::make_shared<core::Packet>();
  p->Version = 0;
  // The time is that of building the packet; nothing in the parsed bytes sets it.
  p->Timestamp = core::Now90000();
  p->Payload = std::move(payload);
  return p;
}

}  // namespace

StreamProducer::StreamProducer(std::shared_ptr<core::ReadBuffer> rd) {
  input_ = std::move(rd);
  // Copied from input_ because rd is empty after the move; both then refer to the same buffer.
  Transport = input_;
}

std::shared_ptr<core::Receiver> StreamProducer::FirstReceiver() const {
  auto receivers = GetReceivers();
  // Null until a track has been asked for; the Feed methods go on parsing then and drop what they
  // find.
  return receivers.empty() ? nullptr : receivers.front();
}

JpegProducer::JpegProducer(std::shared_ptr<core::ReadBuffer> rd) : StreamProducer(std::move(rd)) {
  FormatName = "mjpeg";
  medias.push_back(RecvMedia(core::kKindVideo, JpegCodec()));
}

Status JpegProducer::Feed(core::Bytes bytes) {
  Recv += static_cast<int64_t>(bytes.size());
  splitter_.Feed(bytes);
  for (;;) {
    auto picture = splitter_.Next();
    // Three outcomes: an error ends the stream, an empty result means more bytes are needed, and a
    // picture goes out and the loop asks again, since one Feed may complete several.
    if (!picture) return picture.error();
    if (!*picture) return {};
    if (auto receiver = FirstReceiver()) receiver->WriteRTP(FramePacket(std::move(**picture)));
  }
}

MultipartProducer::MultipartProducer(std::shared_ptr<core::ReadBuffer> rd)
    : StreamProducer(std::move(rd)) {
  FormatName = "mpjpeg";
  medias.push_back(RecvMedia(core::kKindVideo, JpegCodec()));
}

Status MultipartProducer::Ready() {
  if (GetReceivers().size() != 1) return Error("mjpeg: no receivers");
  return {};
}

Status MultipartProducer::Feed(core::Bytes bytes) {
  reader_.Feed(bytes);
  for (;;) {
    auto part = reader_.Next();
    if (!part) return part.error();
    if (!*part) return {};
    // Only the bodies are counted here, not the boundaries and part headers, whereas JpegProducer
    // counts every byte it is fed.
    Recv += static_cast<int64_t>((*part)->body.size());
    if (auto receiver = FirstReceiver()) receiver->WriteRTP(FramePacket(std::move((*part)->body)));
  }
}

Result<std::shared_ptr<AnnexBProducer>> AnnexBProducer::Open(std::shared_ptr<core::ReadBuffer> rd) {
  // Peeking leaves these bytes in place for Feed. The codec is worked out from them alone, so a
  // stream whose first 256 bytes do not reveal it is refused.
  auto head = rd->Peek(256);
  if (!head) return head.error();
  auto codec = CodecFromAvcc(EncodeToAvcc(*head));
  if (!codec) return codec.error();
  std::shared_ptr<AnnexBProducer> p(new AnnexBProducer(std::move(rd)));
  p->FormatName = codec->format_name;
  auto c = std::make_shared<Codec>();
  c->Name = codec->name;
  c->ClockRate = 90000;
  c->FmtpLine = codec->fmtp;
  c->PayloadType = core::kPayloadTypeRaw;
  p->medias.push_back(RecvMedia(core::kKindVideo, std::move(c)));
  return p;
}

Status AnnexBProducer::Feed(core::Bytes bytes) {
  Recv += static_cast<int64_t>(bytes.size());
  acc_.insert(acc_.end(), bytes.begin(), bytes.end());
  size_t at = 0;
  for (;;) {
    // The search resumes where the last one stopped, so a long unit arriving in many pieces
    // is searched once, not once per piece.
    const auto rest = std::span(acc_).subspan(at);
    ptrdiff_t next = IndexFrame(rest, ResumeAt(searched_));
    if (next < 0) {
      // Counted from the start of the unfinished unit. The erase below moves that unit to the
      // front of acc_, so the count still holds at the next Feed.
      searched_ = rest.size();
      break;
    }
    // A unit is known to be complete only when the start of the next one is seen, so output runs
    // one unit behind the input.
    auto unit = rest.first(static_cast<size_t>(next));
    if (auto receiver = FirstReceiver()) receiver->WriteRTP(FramePacket(EncodeToAvcc(unit)));
    at += static_cast<size_t>(next);
    // The next unit begins at the new offset and nothing of it has been searched yet.
    searched_ = 0;
  }
  // Finished units are removed in one go after the loop, so the remainder is moved once per Feed
  // and not once per unit.
  acc_.erase(acc_.begin(), acc_.begin() + static_cast<ptrdiff_t>(at));
  // Only the unfinished unit is left here. The limit of 32 MiB (33,554,432 bytes) keeps a stream
  // without further frame starts from growing the buffer for ever.
  if (acc_.size() > (32u << 20)) return Error("bitstream: access unit too large");
  return {};
}

Result<std::shared_ptr<WavProducer>> WavProducer::Open(std::shared_ptr<core::ReadBuffer> rd) {
  // Record while reading the header, then replay from where its "data" body starts.
  rd->set_buffer_size(static_cast<int>(wav::kMaxHeader) + 1024);
  std::vector<uint8_t> head;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    // Each pass parses everything gathered so far from the beginning; an empty result means the
    // header is not complete yet and another block is read.
    auto h = wav::ParseHeader(head);
    if (!h) return h.error();
    if (*h) {
      // Back to the recorded start, then forward to the samples: with a plain 44-byte header the
      // first byte Feed sees is byte 44. The header itself never reaches Feed.
      rd->Reset();
      rd->Seek(static_cast<int64_t>((*h)->data_offset), 0);
      std::shared_ptr<WavProducer> p(new WavProducer(std::move(rd)));
      p->FormatName = "wav";
      auto c = std::make_shared<Codec>();
      c->Name = (*h)->codec;
      c->ClockRate = (*h)->clock_rate;
      c->Channels = (*h)->channels;
      p->medias.push_back(RecvMedia(core::kKindAudio, std::move(c)));
      return p;
    }
    core::IoResult r = rd->Read(buf);
    head.insert(head.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (!r.status) return r.status.error();
    // A read of no bytes without an error counts as the end, or this loop could spin.
    if (r.n == 0) return core::Eof();
  }
}

Status WavProducer::Feed(core::Bytes bytes) {
  while (!bytes.empty()) {
    // Takes no more than the open packet lacks. With 320-byte packets, 500 bytes fed to an empty
    // acc_ give one packet and leave 180; the next 500 first supply the missing 140, then fill
    // another packet and leave 40.
    const size_t n = std::min(bytes.size(), wav::kPacketSize - acc_.size());
    acc_.insert(acc_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (acc_.size() < wav::kPacketSize) break;
    Recv += static_cast<int64_t>(acc_.size());
    if (auto receiver = FirstReceiver()) {
      auto p = std::make_shared<core::Packet>();
      p->Version = 2;
      p->Marker = true;
      // The sequence number and timestamp advance only when a receiver takes the packet, so the
      // first one delivered has 0 for both, however much was dropped before. The number wraps to 0
      // after 65535.
      p->SequenceNumber = seq_++;
      p->Timestamp = ts_;
      ts_ += static_cast<uint32_t>(wav::kPacketSize);
      p->Payload = acc_;
      receiver->WriteRTP(p);
    }
    acc_.clear();
  }
  return {};
}

Result<std::shared_ptr<core::Producer>> Open(std::shared_ptr<core::Reader> reader) {
  auto rd = core::NewReadBuffer(std::move(reader));
  auto head = rd->Peek(static_cast<int>(kMagicSize));
  if (!head) return head.error();
  auto format = Detect(*head);
  if (!format) {
    // Asked for only when the first four bytes decide nothing, so a recognised stream need not
    // deliver a whole probe before it starts.
    auto probe = rd->Peek(static_cast<int>(kProbeSize));
    if (!probe) return probe.error();
    auto at = FindJpeg(*probe);
    if (!at) return Error(UnsupportedHeader(*probe));
    // Reads and discards what precedes the picture, so that JpegProducer starts exactly at FF D8.
    // A match at offset 12 drops 12 bytes, over several reads if they come back short.
    std::vector<uint8_t> skip(*at);
    for (size_t got = 0; got < skip.size();) {
      core::IoResult r = rd->Read(std::span(skip).subspan(got));
      got += r.n;
      if (!r.status) return r.status.error();
      if (r.n == 0) return core::Eof();
    }
    format = Format::kJpeg;
  }
  switch (*format) {
    case Format::kAnnexB: {
      auto p = AnnexBProducer::Open(rd);
      if (!p) return p.error();
      return std::shared_ptr<core::Producer>(*p);
    }
    case Format::kWav: {
      auto p = WavProducer::Open(rd);
      if (!p) return p.error();
      return std::shared_ptr<core::Producer>(*p);
    }
    case Format::kJpeg:
      return std::shared_ptr<core::Producer>(std::make_shared<JpegProducer>(rd));
    case Format::kMultipart:
      return std::shared_ptr<core::Producer>(std::make_shared<MultipartProducer>(rd));
    case Format::kY4m: {
      auto p = y4m::Open(rd);
      if (!p) return p.error();
      return std::shared_ptr<core::Producer>(*p);
    }
    case Format::kFlv: {
      auto p = flv::Open(rd);
      if (!p) return p.error();
      return std::shared_ptr<core::Producer>(*p);
    }
    case Format::kAdts: {
      auto p = aac::Open(rd);
      if (!p) return p.error();
      return std::shared_ptr<core::Producer>(*p);
    }
    case Format::kMpegTs: {
      auto p = mpegts::Open(rd);
      if (!p) return p.error();
      return std::shared_ptr<core::Producer>(*p);
    }
  }
  // Each format returns from its own case above; this covers a value outside the enumeration.
  return Error(UnsupportedHeader(*head));
}

// Keyframe

Keyframe::Keyframe() {
  FormatName = "keyframe";
  auto m = std::make_shared<Media>();
  m->Kind = core::kKindVideo;
  m->Direction = core::kDirectionSendonly;
  // Names alone, as an offer of what is accepted; the actual parameters come from the track's
  // codec in AddTrack.
  for (const char* name : {"JPEG", "RAW", "H264", "H265"}) {
    auto c = std::make_shared<Codec>();
    c->Name = name;
    m->Codecs.push_back(std::move(c));
  }
  medias.push_back(std::move(m));
}

namespace {

// Whether an access unit holds a key frame: the first slice decides.
bool IsKeyUnit(std::span<const uint8_t> avcc, bool h265) {
  // Five bytes are the least a unit can have here: four of length and one of header.
  for (size_t i = 0; i + 5 <= avcc.size();) {
    // The length is big-endian: 00 00 01 02 is 258.
    const size_t len = (size_t{avcc[i]} << 24) | (size_t{avcc[i + 1]} << 16) |
                       (size_t{avcc[i + 2]} << 8) | avcc[i + 3];
    // Compared by subtraction, which cannot go below zero because the loop condition guarantees
    // five bytes from i on.
    if (len == 0 || len > avcc.size() - i - 4) return false;  // a broken unit: not a picture
    const uint8_t h = avcc[i + 4];
    // H.265 keeps the type in the six bits above the lowest, so 0x26 is 19; H.264 in the low five,
    // so 0x65 is 5.
    const int type = h265 ? (h >> 1) & 0x3F : h & 0x1F;
    // Type 1 is an ordinary, non-key slice in both codecs. Parameter sets and other units in front
    // of the first slice match neither test and are stepped over.
    if (type == 1) return false;
    // 19 and 20 are the H.265 IDR types and 21 is CRA; 5 is the H.264 IDR slice.
    if (h265 ? (type >= 19 && type <= 21) : type == 5) return true;
    i += 4 + len;
  }
  return false;
}

// Whole frames of a container (FLV) carry their parameter sets only in the codec; a key frame
// decoded on its own needs them in front.
std::vector<uint8_t> WithParameterSets(std::span<const uint8_t> avcc, const core::Codec& codec) {
  const bool h265 = codec.Name == "H265";
  bool has_sps = false;
  annexb::WalkAVCC(avcc, [&](std::span<const uint8_t> unit) {
    if (!unit.empty()) {
      has_sps = has_sps || (h265 ? h265::UnitType(unit[0]) == h265::kNALUTypeSPS
                                 : (unit[0] & 0x1F) == h264::kNALUTypeSPS);
    }
    return !has_sps;
  });
  std::vector<uint8_t> out;
  // An SPS in the unit is taken to mean that it brings its own sets, and then nothing is added.
  // Otherwise they go in front, VPS before SPS before PPS, since each refers to the one before it.
  // ToAnnexB walks the result by length prefixes, so the added sets must carry them too.
  if (!has_sps) {
    if (h265) {
      const auto ps = h265::GetParameterSet(codec.FmtpLine);
      out = h264::JoinNALU({ps.vps, ps.sps, ps.pps});
    } else {
      const auto ps = h264::GetParameterSet(codec.FmtpLine);
      out = h264::JoinNALU({ps.sps, ps.pps});
    }
  }
  out.insert(out.end(), avcc.begin(), avcc.end());
  return out;
}

std::vector<uint8_t> ToAnnexB(std::span<const uint8_t> avcc) {
  std::vector<uint8_t> out(avcc.begin(), avcc.end());
  for (size_t i = 0; i + 4 <= out.size();) {
    // The length has to be read before it is overwritten. Prefix and start code are both four
    // bytes, so nothing moves: 00 00 00 02 65 88 becomes 00 00 00 01 65 88. A length past the end
    // simply ends the loop.
    const size_t len = (size_t{out[i]} << 24) | (size_t{out[i + 1]} << 16) |
                       (size_t{out[i + 2]} << 8) | out[i + 3];
    out[i] = out[i + 1] = out[i + 2] = 0;
    out[i + 3] = 1;
    i += 4 + len;
  }
  return out;
}

}  // namespace

Status Keyframe::AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                          const std::shared_ptr<core::Receiver>& track) {
  (void)codec;
  // The track's own codec decides the road, not the one passed in, because it describes the
  // packets that will arrive.
  const core::CodecPtr& in = track->codec();
  if (in->IsRTP() && in->Name == "RAW") return Error("keyframe: RAW over RTP is not supported");
  auto sender = core::NewSender(media, in);
  // RTP payloads and raw frames become whole pictures (JPEG files, AVCC access units) in a
  // stage the writer runs as it takes them; whole H.264/H.265 units and plain JPEG are taken
  // as they are. Take then keeps the first key unit of H.264/H.265, whatever its road.
  core::HandlerFunc picture = [this](const core::PacketPtr& p) { staged_.push_back(p); };
  if (in->Name == "JPEG") {
    if (in->IsRTP()) sender->Handler = mjpeg::RTPDepay(std::move(picture));
  } else if (in->Name == "RAW") {
    // The first pictures of a raw source are often blank: skip up to five of them.
    sender->Handler = mjpeg::Encoder(*in, 5, std::move(picture));
    // An empty handler is the encoder's sign for a format it cannot read. Returning here leaves
    // the track unbound.
    if (!sender->Handler) return Error("keyframe: unsupported raw format: " + in->FmtpLine);
  } else if (in->Name == "H264") {
    // RFC 6184: single units, STAP-A and FU-A; fragments of a unit begun before the consumer
    // came (a camera met mid-GOP) are dropped until the next unit starts.
    if (in->IsRTP()) sender->Handler = h264::RTPDepay(*in, std::move(picture));
  } else if (in->Name == "H265") {
    // RFC 7798; the depacketiser's frame buffer starts with 512 KiB of room.
    if (in->IsRTP()) sender->Handler = h265::RTPDepay(std::move(picture));
  } else {
    return Error("keyframe: unsupported codec " + in->Name);  // the media offers these four only
  }
  // The wake-up holds ready_ and not this, so it stays valid if a sender outlives the consumer. It
  // is set before Bind, so that packets find it in place as soon as they flow.
  sender->Pull([ready = ready_] { ready->Fire(); });
  sender->Bind(*track);
  AddSender(sender);
  return {};
}

Status Keyframe::Stop() {
  // Set before the wake-up at the end, so that a writer woken by it sees the flag in Take.
  stopped_ = true;
  Status s = Connection::Stop();
  ready_->Fire();
  return s;
}

void Keyframe::SetReady(std::function<void()> ready) { ready_->Set(std::move(ready)); }

bool Keyframe::Take(std::vector<core::Chunk>& out) {
  bool open = false, took = false;
  const auto senders = GetSenders();
  std::vector<core::PacketPtr> frames;
  for (const auto& s : senders) {
    frames.clear();
    // The call stands left of the || on purpose: the other way round, one open sender would keep
    // the later ones from being drained.
    open = core::TakeStaged(*s, frames, staged_) || open;
    const std::string& name = s->codec()->Name;
    for (auto& p : frames) {
      core::Chunk c;
      // Frames of a RAW track have been through the encoder stage by now and are JPEG as well.
      if (name == "JPEG" || name == "RAW") {
        c.payload = std::move(p);
      } else if (IsKeyUnit(p->Payload, name == "H265")) {
        // The packet is held by shared pointer and may have other holders, so the new payload goes
        // into a copy.
        auto annexb = std::make_shared<core::Packet>(*p);
        annexb->Payload = ToAnnexB(WithParameterSets(p->Payload, *s->codec()));
        c.payload = std::move(annexb);
      } else {
        continue;
      }
      // Counted before the chunk is moved away, and with any added parameter sets included.
      Send += static_cast<int64_t>(c.payload->Payload.size());
      out.push_back(std::move(c));
      took = true;
    }
  }
  // False tells the writer to finish. If this last call still took pictures it returns true, and
  // the next one, finding none, returns false. Without any sender it keeps waiting until stopped.
  if (stopped_ || (!senders.empty() && !open)) return took;
  return true;
}

std::string Keyframe::CodecName() const {
  auto senders = GetSenders();
  // This is the track's codec, so a raw source answers "RAW" although its pictures leave as JPEG.
  return senders.size() == 1 ? senders.front()->codec()->Name : "";
}

}  // namespace vidaro::magic
