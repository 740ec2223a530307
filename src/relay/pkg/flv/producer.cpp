// The FLV stream producer: probing the tracks, then reading tags.

#include "relay/pkg/flv/producer.h"

#include <chrono>
#include <vector>

#include "relay/core/node.h"
#include "relay/core/read_buffer.h"
#include "relay/pkg/flv/flv.h"
#include "relay/pkg/magic/probe_read.h"

namespace vidaro::flv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProbeRecord = 5 * 1024 * 1024;
// Checked only between tags, so a read that blocks can run past it.
constexpr auto kProbeTime = std::chrono::seconds(5);
constexpr size_t kBlock = 64 * 1024;

// One tag: its header and data.
Status ReadTag(magic::RecordReader& in, TagHeader& tag, std::vector<uint8_t>& data) {
  uint8_t head[kTagHeaderSize];
  if (Status st = in.ReadFull(head); !st) return st;
  tag = ParseTagHeader(head);
  // The size field has 24 bits, so one tag asks for less than 16 MiB here.
  data.resize(tag.size);
  return in.ReadFull(data);
}

Status SkipHeader(magic::RecordReader& in) {
  uint8_t head[kHeaderSize];
  if (Status st = in.ReadFull(head); !st) return st;
  auto offset = ParseHeader(head);
  if (!offset) return offset.error();
  // ParseHeader lets through offsets from 9 to 9 + 65536 only, so the subtraction can't wrap and
  // at most 64 KiB is allocated.
  std::vector<uint8_t> extra(*offset - kHeaderSize);
  return in.ReadFull(extra);
}

}  // namespace

Producer::Producer(std::shared_ptr<core::ReadBuffer> rd) : rd_(std::move(rd)) {
  FormatName = "flv";
  Transport = rd_;
  input_ = rd_;
}

Result<std::shared_ptr<Producer>> Open(std::shared_ptr<core::Reader> reader) {
  // The constructor is private and open only to this friend, which std::make_shared could not
  // call.
  std::shared_ptr<Producer> p(new Producer(core::NewReadBuffer(std::move(reader))));
  if (Status st = p->Probe(); !st) return st.error();
  return p;
}

// Reads tags until each track is found or ruled out by the metadata, an error comes or the time is
// up. With one track found when the time is up, the probe succeeds with that track alone.
Status Producer::Probe() {
  rd_->set_buffer_size(kProbeRecord);
  magic::RecordReader in(rd_, kBlock);
  in.SetLimit(magic::kProbeReadLimit, "flv");
  Status st = SkipHeader(in);
  bool want_video = true, want_audio = true;
  const auto deadline = Clock::now() + kProbeTime;
  TagHeader tag;
  std::vector<uint8_t> data;
  while (st && (want_video || want_audio) && Clock::now() < deadline) {
    if (st = ReadTag(in, tag, data); !st) break;
    if (tag.type == kTagVideo && want_video) {
      // An ordinary frame gives no codec and leaves the track wanted, so the search goes on with
      // the next tag.
      if (auto codec = VideoConfig(data)) {
        medias.push_back(magic::RecvMedia(core::kKindVideo, std::move(codec)));
        want_video = false;
      }
    } else if (tag.type == kTagScript) {
      MetaHints hints;
      if (ReadMetadata(data, hints)) {
        // Metadata can only end the wait for a track, never renew it: a codec already found stays
        // found.
        want_video = want_video && hints.video;
        want_audio = want_audio && hints.audio;
      }
    } else if (tag.type == kTagAudio && want_audio) {
      if (auto codec = AudioConfig(data)) {
        medias.push_back(magic::RecvMedia(core::kKindAudio, std::move(codec)));
        want_audio = false;
      }
    }
  }
  // Done on failure as well; without it Start would miss the header and the tags read above.
  rd_->Reset();
  // A stream that shows no track says why, rather than opening as a producer of nothing.
  if (st && medias.empty()) return Error("flv: no media within 5s");
  return st;
}

Result<std::shared_ptr<core::Receiver>> Producer::GetTrack(const core::MediaPtr& media,
                                                           const core::CodecPtr& codec) {
  auto track = Connection::GetTrack(media, codec);
  if (!track) return track;
  // Feed picks its receiver under the same mutex. A later track of the same kind takes the place
  // of the earlier one.
  std::lock_guard lock(mu_);
  (media->Kind == core::kKindVideo ? video_ : audio_) = *track;
  return track;
}

// Input may be cut anywhere: bytes gather in pending_, whole tags are taken from its front, and
// the rest waits for the next call.
Status Producer::Feed(core::Bytes bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  // A view into pending_, which therefore must not change before the erase at the end.
  core::Bytes in = pending_;
  if (!header_done_) {
    if (in.size() < kHeaderSize) return {};
    auto offset = ParseHeader(in.first(kHeaderSize));
    if (!offset) return offset.error();
    // The header stays in pending_ and is parsed again on the next call until all of it is there.
    if (in.size() < *offset) return {};
    in = in.subspan(*offset);
    header_done_ = true;
  }
  while (in.size() >= kTagHeaderSize) {
    const TagHeader tag = ParseTagHeader(in.first(kTagHeaderSize));
    // The loop condition guarantees 15 bytes, so this subtraction can't wrap.
    if (in.size() - kTagHeaderSize < tag.size) break;
    const core::Bytes data = in.subspan(kTagHeaderSize, tag.size);
    in = in.subspan(kTagHeaderSize + tag.size);
    // Counts tag data without the 15-byte headers, also for tags that no receiver takes.
    Recv += static_cast<int64_t>(data.size());
    std::shared_ptr<core::Receiver> to;
    {
      // The lock covers only the copy of the pointer, so GetTrack need not wait while a frame is
      // delivered.
      std::lock_guard lock(mu_);
      to = tag.type == kTagVideo ? video_ : tag.type == kTagAudio ? audio_ : nullptr;
    }
    if (!to) continue;
    // Configuration tags give no packet and end here.
    if (auto p = TagPacket(tag, data, to->codec()->ClockRate)) to->WriteRTP(std::move(p));
  }
  // What is left of `in` is the tail of pending_: with 100 bytes held and 64 used, the last 36
  // stay.
  pending_.erase(pending_.begin(), pending_.end() - static_cast<ptrdiff_t>(in.size()));
  return {};
}

}  // namespace vidaro::flv
