// Raw audio from a response body, and a stream's audio fed into a process.
#include "relay/pkg/pcm/stream.h"

#include <algorithm>

#include "relay/core/helpers.h"
#include "relay/core/node.h"
#include "relay/core/read_buffer.h"
#include "relay/pkg/pcm/pcm.h"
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

// Whether audio of `src` must be converted before a process that wants `dst` can take it; a
// rate of 0 takes any rate.
bool NeedsConversion(const core::Codec& dst, const core::Codec& src) {
  if (dst.Name != src.Name) return true;
  if (dst.ClockRate != 0 && src.ClockRate != 0 && dst.ClockRate != src.ClockRate) return true;
  return std::max<int>(dst.Channels, 1) != std::max<int>(src.Channels, 1);
}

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
    : cmd_(std::move(cmd)), codec_(codec) {
  FormatName = "pcm";
  Protocol = "pipe";
  auto media = OneMedia(core::kDirectionSendonly, codec);
  // Microphones of browsers and players send G.711 at 8000 Hz; a process that wants another
  // of the four formats gets it converted. Its own law comes first: nothing to convert then.
  if (BytesPerSample(*codec) > 0) {
    const bool ulaw = codec->Name == "PCMU";
    for (const char* name : {ulaw ? "PCMU" : "PCMA", ulaw ? "PCMA" : "PCMU"}) {
      if (codec->Name == name && codec->ClockRate == 8000) continue;
      auto g711 = std::make_shared<core::Codec>();
      g711->Name = name;
      g711->ClockRate = 8000;
      media->Codecs.push_back(std::move(g711));
    }
  }
  medias.push_back(std::move(media));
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
  const core::CodecPtr& source = track->codec();
  Conversion convert;
  if (NeedsConversion(*codec_, *source)) {
    convert = Transcode(*codec_, *source);
    if (!convert) {
      return Error("pcm: can't convert " + source->PrintName() + " to " + codec_->PrintName());
    }
  }
  if (Status st = cmd_->PipeStdin(); !st) return st;
  auto sender = core::NewSender(media, source);
  sender->Handler = [this, convert = std::move(convert)](const core::PacketPtr& p) {
    std::vector<uint8_t> converted;
    if (convert) converted = convert(p->Payload);
    std::span<const uint8_t> bytes = convert ? std::span<const uint8_t>(converted) : p->Payload;
    // Two consumers' tracks may share the one input pipe.
    std::lock_guard lock(write_mu_);
    auto n = cmd_->WriteStdin(bytes);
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
