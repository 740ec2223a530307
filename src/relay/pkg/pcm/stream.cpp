#include "relay/pkg/pcm/stream.h"

#include <algorithm>

#include "relay/core/helpers.h"
#include "relay/core/node.h"
#include "relay/core/read_buffer.h"
#include "relay/pkg/shell/command.h"

namespace vidaro::pcm {
namespace {

constexpr size_t kBlock = 1024;

core::MediaPtr OneMedia(const char* direction, core::CodecPtr codec) {
  auto m = std::make_shared<core::Media>();
  m->Kind = core::kKindAudio;
  m->Direction = direction;
  m->Codecs.push_back(std::move(codec));
  return m;
}

// Stopping the back-channel ends its process.
class CommandCloser : public core::Closer {
 public:
  explicit CommandCloser(std::shared_ptr<shell::Command> cmd) : cmd_(std::move(cmd)) {}
  Status Close() override { return cmd_->Close(); }

 private:
  std::shared_ptr<shell::Command> cmd_;
};

}  // namespace

Producer::Producer(std::shared_ptr<core::Reader> body) {
  input_ = core::NewReadBuffer(std::move(body));
  FormatName = "pcm";
  auto c = std::make_shared<core::Codec>();
  c->Name = "PCMU";
  c->ClockRate = 8000;
  medias.push_back(OneMedia(core::kDirectionRecvonly, std::move(c)));
  Transport = input_;
}

std::shared_ptr<Producer> Open(std::shared_ptr<core::Reader> body) {
  return std::make_shared<Producer>(std::move(body));
}

Status Producer::Feed(core::Bytes bytes) {
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kBlock - block_.size());
    block_.insert(block_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (block_.size() < kBlock) break;
    Recv += static_cast<int64_t>(kBlock);
    std::vector<uint8_t> buf;
    buf.swap(block_);
    auto receivers = GetReceivers();
    if (receivers.empty()) continue;
    auto p = std::make_shared<core::Packet>();
    p->Version = 2;
    p->Marker = true;
    p->Timestamp = core::Now90000();
    p->Payload = std::move(buf);
    receivers.front()->WriteRTP(p);
  }
  return {};
}

Backchannel::Backchannel(std::shared_ptr<shell::Command> cmd, core::CodecPtr codec)
    : cmd_(std::move(cmd)) {
  FormatName = "pcm";
  Protocol = "pipe";
  medias.push_back(OneMedia(core::kDirectionSendonly, std::move(codec)));
  Transport = std::make_shared<CommandCloser>(cmd_);
}

Backchannel::~Backchannel() {
  for (const auto& s : GetSenders()) {
    s->Close();
    s->Wait();
  }
}

Result<std::shared_ptr<core::Receiver>> Backchannel::GetTrack(const core::MediaPtr&,
                                                              const core::CodecPtr&) {
  return Error("can't get track");
}

Status Backchannel::AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                             const std::shared_ptr<core::Receiver>& track) {
  (void)codec;
  if (Status st = cmd_->PipeStdin(); !st) return st;
  auto sender = core::NewSender(media, track->codec());
  sender->Handler = [this](const core::PacketPtr& p) {
    auto n = cmd_->WriteStdin(p->Payload);
    if (n) Send += static_cast<int64_t>(*n);
  };
  // The pipe write may block: drained on the worker pool, never by the producer.
  sender->Bind(*track);
  sender->Start(core::Sender::Drain::kWorkers);
  AddSender(sender);
  return {};
}

Status Backchannel::Start() { return cmd_->Run(); }

Result<std::shared_ptr<Backchannel>> NewBackchannel(std::shared_ptr<shell::Command> cmd,
                                                    std::string_view text) {
  core::CodecPtr codec;
  if (text.empty()) {
    codec = std::make_shared<core::Codec>();
    codec->Name = "PCML";
    codec->ClockRate = 16000;
  } else {
    codec = core::ParseCodecString(text);
    if (!codec) return Error("pcm: unsupported audio format: " + std::string(text));
  }
  return std::make_shared<Backchannel>(std::move(cmd), std::move(codec));
}

}  // namespace vidaro::pcm
