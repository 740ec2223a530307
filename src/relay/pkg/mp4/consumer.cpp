// The MP4 consumers: the fragmented stream and single key frames.

#include "relay/pkg/mp4/consumer.h"

#include <cstdio>
#include <string>

#include "relay/core/node.h"
#include "relay/pkg/aac/aac.h"
#include "relay/pkg/h264/h264.h"
#include "relay/pkg/h264/rtp.h"
#include "relay/pkg/h265/h265.h"
#include "relay/pkg/h265/rtp.h"
#include "relay/pkg/pcm/pcm.h"

namespace vidaro::mp4 {

namespace {

// Feeds MP4 writers from relay tracks, as one continuous fragmented stream or as a self-contained
// file per key frame. AddTrack picks a conversion stage by codec, registers the track with the
// muxer and attaches a pulled sender, which wakes the writer through ready_. The writer then calls
// Take, which drains the senders and turns frames into chunks. mu_ guards the muxer and the codec
// list between the two sides. The stream's initialisation segment is built once, in the first
// Take, so its tracks must be added before that.
core::MediaPtr SendOnly(const char* kind, std::initializer_list<const char*> names) {
  auto m = std::make_shared<core::Media>();
  m->Kind = kind;
  m->Direction = core::kDirectionSendonly;
  for (const char* n : names) {
    auto c = std::make_shared<core::Codec>();
    c->Name = n;
    m->Codecs.push_back(std::move(c));
  }
  return m;
}

Error Unsupported(const core::Codec& codec) {
  const std::string text = "mp4: unsupported codec: " + codec.String();
  std::fprintf(stderr, "%s\n", text.c_str());
  return Error(text);
}

// The whole-frame stage in front of a video writer: parameter sets in front of key frames for
// whole frames, depacketising for RTP.
core::HandlerFunc VideoStage(const core::Codec& in, core::HandlerFunc next) {
  if (in.Name == "H264") {
    return in.IsRTP() ? h264::RTPDepay(in, std::move(next)) : h264::RepairAVCC(in, std::move(next));
  }
  if (in.Name == "H265") {
    return in.IsRTP() ? h265::RTPDepay(std::move(next)) : h265::RepairAVCC(in, std::move(next));
  }
  // An empty handler tells the callers that the codec has no video stage.
  return {};
}

// Any name other than H264 is read as H265, so callers must have ruled out other codecs first.
bool IsKey(const std::string& codec, const core::Packet& p) {
  return codec == "H264" ? h264::IsKeyframe(p.Payload) : h265::IsKeyframe(p.Payload);
}

// Takes what a pulled sender holds, through its stage when it has one. False once the sender
// is closed and empty.
template <class F>
bool Drain(core::Sender& sender, std::vector<core::PacketPtr>& staged, F&& each) {
  std::vector<core::PacketPtr> frames;
  const bool open = core::TakeStaged(sender, frames, staged);
  for (const auto& f : frames) each(f);
  return open;
}

core::Chunk ChunkOf(std::vector<uint8_t> bytes) {
  auto p = std::make_shared<core::Packet>();
  p->Payload = std::move(bytes);
  core::Chunk c;
  c.payload = std::move(p);
  return c;
}

}  // namespace

// The writer's wake-up, shared with the senders, which may outlive the consumer.
struct Fragmented::Ready : core::ReadyRelay {};

Fragmented::Fragmented(core::Medias medias) : ready_(std::make_shared<Ready>()) {
  FormatName = "mp4";
  this->medias = std::move(medias);
}

void Fragmented::Attach(const core::MediaPtr& media, core::CodecPtr codec, core::HandlerFunc stage,
                    core::Receiver& track) {
  auto sender = core::NewSender(media, codec);
  sender->Handler = std::move(stage);
  // Captures the relay and not the consumer, so a sender that lives longer still has something
  // valid to fire. Handler and wake-up are set before Bind, ahead of the first frame from the
  // track.
  sender->Pull([ready = ready_] { ready->Fire(); });
  sender->Bind(track);
  AddSender(sender);
}

Status Fragmented::Stop() {
  // Set before the wake-up, so that the writer finds it true when it runs Take again.
  stopped_ = true;
  Status s = Connection::Stop();
  ready_->Fire();
  return s;
}

void Fragmented::SetReady(std::function<void()> ready) { ready_->Set(std::move(ready)); }

std::vector<core::CodecPtr> Fragmented::TrackCodecs() const {
  std::lock_guard lock(mu_);
  return codecs_;
}

Consumer::Consumer(core::Medias medias)
    : Fragmented(medias.empty() ? core::Medias{SendOnly(core::kKindVideo, {"H264", "H265"}),
                                           SendOnly(core::kKindAudio, {"MPEG4-GENERIC"})}
                            : std::move(medias)) {}

Status Consumer::AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                          const std::shared_ptr<core::Receiver>& track) {
  (void)codec;
  const core::CodecPtr& in = track->codec();
  // The clone takes the FLAC changes below; the receiver's own codec must keep describing what the
  // track delivers.
  core::CodecPtr copy = in->Clone();
  core::HandlerFunc stage;
  core::HandlerFunc frame = [this](const core::PacketPtr& p) { staged_.push_back(p); };
  bool plain = false;
  if (in->Name == "H264" || in->Name == "H265") {
    stage = VideoStage(*in, std::move(frame));
  } else if (in->Name == "L16" || in->Name == "PCMA" || in->Name == "PCML" || in->Name == "PCMU") {
    // Interleaved stereo samples are taken as one channel at twice the rate.
    copy->Name = "FLAC";
    if (copy->Channels == 2) {
      copy->Channels = 1;
      copy->ClockRate *= 2;
    }
    // Gets the rate after doubling, so encoder and muxer agree: 8000 Hz stereo is written as 16000
    // Hz mono.
    stage = pcm::FLACEncoder(in->Name, copy->ClockRate, std::move(frame));
  } else if (in->Name == "MPA" || in->Name == "OPUS") {
    // Marks a codec that needs no stage, since an empty stage alone would count as unsupported.
    plain = true;
  } else if (in->Name == "MPEG4-GENERIC") {
    if (in->IsRTP()) {
      stage = aac::RTPDepay(std::move(frame));
    } else {
      plain = true;
    }
  }
  if (!stage && !plain) return Unsupported(*in);
  {
    std::lock_guard lock(mu_);
    // Both lists grow under one lock, so a codec's index is also the track number Take hands to
    // GetPayload.
    muxer_.AddTrack(copy);
    codecs_.push_back(copy);
  }
  Attach(media, copy, std::move(stage), *track);
  return {};
}

bool Consumer::Take(std::vector<core::Chunk>& out) {
  std::lock_guard lock(mu_);
  if (failed_) return false;
  const auto senders = GetSenders();
  const size_t before = out.size();
  if (!init_sent_) {
    if (codecs_.size() == 1 && codecs_[0]->IsAudio()) start_ = true;  // audio starts at once
    auto init = muxer_.GetInit();
    if (!init) {
      // Remembered, so later calls end at once without another attempt.
      failed_ = true;
      return false;
    }
    if (Rotate != 0) PatchVideoRotate(*init, Rotate);
    if (ScaleX != 0 && ScaleY != 0) PatchVideoScale(*init, ScaleX, ScaleY);
    // Counted before the move below empties the buffer.
    Send += static_cast<int64_t>(init->size());
    out.push_back(ChunkOf(std::move(*init)));
    init_sent_ = true;
  }
  bool open = false;
  for (size_t i = 0; i < senders.size() && i < codecs_.size(); ++i) {
    const std::string& name = codecs_[i]->Name;
    const bool video = name == "H264" || name == "H265";
    // Drain stands to the left of the ||, so each sender is emptied even when an earlier one is
    // already known to be open.
    open = Drain(*senders[i], staged_, [&](const core::PacketPtr& f) {
      if (!start_) {
        // Audio and dependent video frames are thrown away until a key frame arrives. That frame
        // itself goes on to the muxer, and so do frames of senders later in this same pass.
        if (!video || !IsKey(name, *f)) return;
        start_ = true;
      }
      auto fragment = muxer_.GetPayload(static_cast<uint8_t>(i), *f);
      Send += static_cast<int64_t>(fragment.size());
      out.push_back(ChunkOf(std::move(fragment)));
    }) || open;
  }
  // At the end, a call that produced chunks still returns true so they get written; the next one
  // without any returns false. Having no senders yet does not count as the end.
  if (stopped_ || (!senders.empty() && !open)) return out.size() > before;
  return true;
}

Keyframe::Keyframe(core::Medias medias)
    : Fragmented(medias.empty() ? core::Medias{SendOnly(core::kKindVideo, {"H264", "H265"})}
                            : std::move(medias)) {}

Status Keyframe::AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                          const std::shared_ptr<core::Receiver>& track) {
  (void)codec;
  const core::CodecPtr& in = track->codec();
  auto stage = VideoStage(*in, [this](const core::PacketPtr& p) { staged_.push_back(p); });
  if (!stage) return Unsupported(*in);
  {
    std::lock_guard lock(mu_);
    if (!codecs_.empty()) return Error("mp4: one video track only");
    // Built aside and moved in only on success, so a failure leaves codecs_ empty and another
    // track can still be added.
    Muxer muxer;
    muxer.AddTrack(in);
    auto init = muxer.GetInit();
    if (!init) return init.error();
    muxer_ = std::move(muxer);
    init_ = std::move(*init);
    codecs_.push_back(in);
  }
  Attach(media, in, std::move(stage), *track);
  return {};
}

bool Keyframe::Take(std::vector<core::Chunk>& out) {
  std::lock_guard lock(mu_);
  const auto senders = GetSenders();
  const size_t before = out.size();
  bool open = false;
  for (const auto& s : senders) {
    open = Drain(*s, staged_, [&](const core::PacketPtr& f) {
      if (codecs_.empty() || !IsKey(codecs_[0]->Name, *f)) return;
      // One chunk, so one message: the segment in front of the fragment.
      core::Chunk c = ChunkOf(muxer_.GetPayload(0, *f));
      // Copied, not moved, because init_ is needed again for the next key frame.
      c.head.assign(init_.begin(), init_.end());
      Send += static_cast<int64_t>(c.size());
      out.push_back(std::move(c));
    }) || open;
  }
  // Same ending rule as in Consumer::Take: chunks from this call are delivered before false is
  // returned.
  if (stopped_ || (!senders.empty() && !open)) return out.size() > before;
  return true;
}

}  // namespace vidaro::mp4
