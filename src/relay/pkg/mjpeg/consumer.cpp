#include "relay/pkg/mjpeg/consumer.h"

#include <string>

#include "relay/core/node.h"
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
  // Whole pictures pass through untouched; RTP payloads and raw frames need the codec stages
  // that turn them into pictures first.
  if (in->IsRTP()) return Error("mjpeg: JPEG over RTP is not supported yet");
  if (in->Name != "JPEG") return Error("mjpeg: " + in->Name + " frames are not supported yet");
  auto sender = core::NewSender(media, in);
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
  for (const auto& s : senders) open = s->Take(pictures) || open;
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
