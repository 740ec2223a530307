#include "relay/pkg/mjpeg/consumer.h"

#include "relay/core/node.h"

namespace vidaro::mjpeg {

Consumer::Consumer() : wr_(std::make_shared<core::WriteBuffer>()) {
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
  Transport = wr_;
}

Consumer::~Consumer() {
  for (const auto& s : GetSenders()) {
    s->Close();
    s->Wait();
  }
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
  sender->Handler = [this](const core::PacketPtr& p) {
    core::IoResult r = wr_->Write(p->Payload);
    if (r.status.ok()) Send += static_cast<int64_t>(r.n);
  };
  sender->HandleRTP(*track);
  AddSender(sender);
  return {};
}

}  // namespace vidaro::mjpeg
