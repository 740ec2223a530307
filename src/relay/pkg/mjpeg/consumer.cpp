#include "relay/pkg/mjpeg/consumer.h"

#include "relay/core/node.h"
#include "relay/pkg/mjpeg/jpeg.h"
#include "relay/pkg/mjpeg/rtp.h"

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
  core::HandlerFunc write = [this](const core::PacketPtr& p) {
    core::IoResult r = wr_->Write(p->Payload);
    if (r.status.ok()) Send += static_cast<int64_t>(r.n);
  };
  // RTP payloads and raw frames become whole pictures first; plain JPEG passes untouched.
  if (in->IsRTP()) {
    if (in->Name != "JPEG") return Error("mjpeg: " + in->Name + " over RTP is not supported");
    write = RTPDepay(std::move(write));
  } else if (in->Name == "RAW") {
    write = Encoder(*in, 0, std::move(write));
    if (!write) return Error("mjpeg: unsupported raw format: " + in->FmtpLine);
  } else if (in->Name != "JPEG") {
    return Error("mjpeg: " + in->Name + " frames are not supported");
  }
  auto sender = core::NewSender(media, in);
  sender->Handler = std::move(write);
  sender->HandleRTP(*track);
  AddSender(sender);
  return {};
}

}  // namespace vidaro::mjpeg
