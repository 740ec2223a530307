// The MPEG-TS stream producer: probing the tracks, then reading packets.

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "relay/core/node.h"
#include "relay/core/read_buffer.h"
#include "relay/pkg/aac/aac.h"
#include "relay/pkg/h264/h264.h"
#include "relay/pkg/h265/h265.h"
#include "relay/pkg/magic/probe_read.h"
#include "relay/pkg/mpegts/demuxer.h"
#include "relay/pkg/mpegts/mpegts.h"

namespace vidaro::mpegts {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProbeRecord = 5 * 1024 * 1024;
constexpr auto kProbeTime = std::chrono::seconds(3);
// Whole packets per block: 65536 / 188 is 348, so a block is 348 * 188 = 65424 bytes.
constexpr size_t kBlock = 64 * 1024 / kPacketSize * kPacketSize;

// Matches the prefix shared by the H.264 and H.265 fmtp parameters that carry parameter sets.
bool HasParameterSets(const core::Codec& c) { return c.FmtpLine.find("sprop-") != std::string::npos; }

}  // namespace

// The parameter is moved from in the initializer, so the body must use rd_. Transport and input_
// share that one buffer.
Producer::Producer(std::shared_ptr<core::ReadBuffer> rd) : rd_(std::move(rd)) {
  FormatName = "mpegts";
  Transport = rd_;
  input_ = rd_;
}

// Defined here because the header only forward-declares Demuxer, and deleting the unique_ptr needs
// the whole type.
Producer::~Producer() = default;

// The constructor is private and Open is a friend, hence plain new: make_shared could not reach
// it.
Result<std::shared_ptr<Producer>> Open(std::shared_ptr<core::Reader> reader) {
  std::shared_ptr<Producer> p(new Producer(core::NewReadBuffer(std::move(reader))));
  if (Status st = p->Probe(); !st) return st.error();
  return p;
}

// Works through a list of awaited payload types. It starts with the program map, which is then
// replaced by the readable types it lists; a type leaves the list once a codec is made from one of
// its packets.
Status Producer::Probe() {
  rd_->set_buffer_size(kProbeRecord);
  magic::RecordReader in(rd_, kBlock);
  in.SetLimit(magic::kProbeReadLimit, "mpegts");
  Demuxer demuxer;
  std::vector<uint8_t> waiting = {kMapPayloadType};
  // A video track whose first unit carried no parameter sets waits for one that does; when
  // time runs out the first one counts.
  core::CodecPtr fallback_video;
  uint8_t fallback_type = 0;
  std::array<uint8_t, kPacketSize> ts;
  Packets out;
  const auto deadline = Clock::now() + kProbeTime;
  Status st;
  // The deadline is looked at between packets; it does not interrupt a read that is under way.
  while (!waiting.empty() && Clock::now() < deadline) {
    if (st = in.ReadFull(ts); !st) break;
    out.clear();
    if (st = demuxer.Feed(ts, out); !st) break;
    for (const auto& pkt : out) {
      auto it = std::find(waiting.begin(), waiting.end(), pkt->PayloadType);
      if (it == waiting.end()) continue;
      const uint8_t type = pkt->PayloadType;
      core::CodecPtr codec;
      switch (type) {
        case kMapPayloadType:
          // Erase before the push_back calls below, which may invalidate the iterator. With the
          // map type gone, later maps are passed over by the lookup above.
          waiting.erase(it);
          for (uint8_t t : pkt->Payload) {
            if (t == kStreamTypeAAC || t == kStreamTypeH264 || t == kStreamTypeH265 ||
                t == kStreamTypeOpus) {
              waiting.push_back(t);
            }
          }
          continue;
        case kStreamTypeAAC:
          codec = aac::RTPToCodec(pkt->Payload);
          break;
        case kStreamTypeH264:
        case kStreamTypeH265:
          codec = type == kStreamTypeH264 ? h264::AVCCToCodec(pkt->Payload)
                                          : h265::AVCCToCodec(pkt->Payload);
          if (codec && !HasParameterSets(*codec)) {
            // Keeps the first such codec; the type stays in the list, so a later unit with
            // parameter sets can still win.
            if (!fallback_video) fallback_video = codec, fallback_type = type;
            continue;
          }
          break;
        case kStreamTypeOpus:
          // Nothing is read from the payload: the first Opus packet is enough, and rate and
          // channels are fixed.
          codec = std::make_shared<core::Codec>();
          codec->Name = "OPUS";
          codec->ClockRate = 48000;
          codec->Channels = 2;
          break;
      }
      if (!codec) continue;  // not readable yet: the next one may be
      waiting.erase(std::find(waiting.begin(), waiting.end(), type));
      medias.push_back(magic::RecvMedia(codec->IsVideo() ? core::kKindVideo : core::kKindAudio, codec));
    }
  }
  // If the type has left the list, a codec with parameter sets was already added, and adding this
  // one would list the video twice.
  if (fallback_video && std::find(waiting.begin(), waiting.end(), fallback_type) != waiting.end()) {
    medias.push_back(magic::RecvMedia(core::kKindVideo, fallback_video));
  }
  // Rewinds over what was probed, so that reading starts again at the first packet, on the failure
  // paths too.
  rd_->Reset();
  // A stream that shows no track says why, rather than opening as a producer of nothing.
  if (st && medias.empty()) {
    if (!demuxer.HasMap()) return Error("mpegts: no program map within 3s");
    // An empty list here means the map came but listed no readable type; otherwise types were
    // awaited and gave no codec.
    if (waiting.empty()) return Error("mpegts: no stream of a type that is read");
    return Error("mpegts: no media within 3s");
  }
  return st;
}

Status Producer::Feed(core::Bytes bytes) {
  // Probe used a demuxer of its own, so this one meets the replayed stream with no tables or
  // half-read payloads left over.
  if (!demuxer_) demuxer_ = std::make_unique<Demuxer>();
  Packets out;
  auto one = [&](core::Bytes ts) -> Status {
    out.clear();
    if (Status st = demuxer_->Feed(ts, out); !st) return st;
    if (out.empty()) return {};
    const auto receivers = GetReceivers();
    for (auto& pkt : out) {
      if (pkt->PayloadType == kMapPayloadType) {
        // A new map without a track that is played (H.265 where H.264 was): its packets would
        // reach no one, so the stream ends here and is opened again as what it now carries.
        for (const auto& r : receivers) {
          const uint8_t type = StreamTypeOf(r->codec()->Name);
          if (std::find(pkt->Payload.begin(), pkt->Payload.end(), type) == pkt->Payload.end()) {
            return Error("mpegts: the program map no longer lists " + r->codec()->Name);
          }
        }
        continue;
      }
      // Counts payloads that no receiver takes as well.
      Recv += static_cast<int64_t>(pkt->Payload.size());
      for (const auto& r : receivers) {
        if (StreamTypeOf(r->codec()->Name) != pkt->PayloadType) continue;
        const uint32_t rate = r->codec()->ClockRate;
        if (rate != 0 && rate != 90000) {
          // Demuxed timestamps tick at 90000 per second: 180000 at a 48000 rate becomes 96000. The
          // product is formed in 64 bits because it would overflow 32.
          pkt->Timestamp = static_cast<uint32_t>(uint64_t{pkt->Timestamp} * rate / 90000);
        }
        // The packet is moved away, so the loop must stop here; the first receiver of a matching
        // type gets it.
        r->WriteRTP(std::move(pkt));
        break;
      }
    }
    return {};
  };
  // Completes the packet left from the last call: with 100 bytes held, up to 88 are taken. If that
  // is still too few, they stay held for the next call.
  if (!partial_.empty()) {
    const size_t n = std::min(bytes.size(), kPacketSize - partial_.size());
    partial_.insert(partial_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (partial_.size() < kPacketSize) return {};
    std::array<uint8_t, kPacketSize> ts;
    std::copy(partial_.begin(), partial_.end(), ts.begin());
    // Cleared before parsing, so an error does not leave a full packet behind; the bytes live on
    // in ts.
    partial_.clear();
    if (Status st = one(ts); !st) return st;
  }
  for (; bytes.size() >= kPacketSize; bytes = bytes.subspan(kPacketSize)) {
    if (Status st = one(bytes.first(kPacketSize)); !st) return st;
  }
  // Keeps the tail of 0 to 187 bytes as a copy, since the caller's view may not outlive the call.
  partial_.assign(bytes.begin(), bytes.end());
  return {};
}

}  // namespace vidaro::mpegts
