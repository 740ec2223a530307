// The MJPEG consumer.

#include "relay/pkg/mjpeg/consumer.h"

#include <string>

#include "relay/core/node.h"
#include "relay/pkg/mjpeg/jpeg.h"
#include "relay/pkg/mjpeg/rtp.h"
#include "relay/pkg/mpjpeg/mpjpeg.h"

namespace vidaro::mjpeg {

// The writer's wake-up, shared with the senders, which may outlive the consumer.
struct Consumer::Ready : core::ReadyRelay {};

Consumer::Consumer() : ready_(std::make_shared<Ready>()) {
  FormatName = "mjpeg";
  auto m = std::make_shared<core::Media>();
  m->Kind = core::kKindVideo;
  m->Direction = core::kDirectionSendonly;
  for (const char* name : {"JPEG", "RAW"}) {
    auto c = std::make_shared<core::Codec>();
    c->Name = name;
    m->Codecs.push_back(std::move(c));
  }
  medias.push_back(std::move(m));
}

Status Consumer::AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                          const std::shared_ptr<core::Receiver>& track) {
  (void)codec;
  const core::CodecPtr& in = track->codec();
  auto sender = core::NewSender(media, in);
  // Whole pictures pass through untouched; RTP payloads and raw frames become whole pictures
  // first, in a stage the writer runs as it takes them (the sender's handler, which a pulled
  // sender never calls itself).
  core::HandlerFunc picture = [this](const core::PacketPtr& p) { staged_.push_back(p); };
  if (in->IsRTP()) {
    if (in->Name != "JPEG") return Error("mjpeg: " + in->Name + " over RTP is not supported");
    sender->Handler = RTPDepay(std::move(picture));
  } else if (in->Name == "RAW") {
    sender->Handler = Encoder(*in, 0, std::move(picture));
    if (!sender->Handler) return Error("mjpeg: unsupported raw format: " + in->FmtpLine);
  } else if (in->Name != "JPEG") {
    return Error("mjpeg: " + in->Name + " frames are not supported");
  }
  sender->Pull([ready = ready_] { ready->Fire(); });
  sender->Bind(*track);
  AddSender(sender);
  return {};
}

Status Consumer::Stop() {
  stopped_ = true;
  Status s = Connection::Stop();
  ready_->Fire();
  return s;
}

void Consumer::SetReady(std::function<void()> ready) { ready_->Set(std::move(ready)); }

bool Consumer::Take(std::vector<core::Chunk>& out) {
  std::vector<core::PacketPtr> pictures;
  bool open = false;
  const auto senders = GetSenders();
  for (const auto& s : senders) open = TakeStaged(*s, pictures, staged_) || open;
  for (auto& p : pictures) {
    core::Chunk c;
    if (multipart_) {
      c.head = std::string(mpjpeg::kPartHead) + std::to_string(p->Payload.size()) + "\r\n\r\n";
      c.tail = "\r\n";
    }
    Send += static_cast<int64_t>(p->Payload.size());
    c.payload = std::move(p);
    out.push_back(std::move(c));
  }
  if (stopped_ || (!senders.empty() && !open)) return !pictures.empty();
  return true;
}

core::IoResult Consumer::WriteTo(core::Writer& w) { return core::WriteOutput(*this, w); }

}  // namespace vidaro::mjpeg
