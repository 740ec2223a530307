// Raw audio both ways: µ-law from a response body, and a stream's audio into a process's input.
#ifndef VIDARO_PKG_PCM_STREAM_H_
#define VIDARO_PKG_PCM_STREAM_H_

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "relay/core/connection.h"
#include "relay/core/io.h"

namespace vidaro::shell {
class Command;
}

namespace vidaro::pcm {

// Raw µ-law audio at 8000 Hz from a response body, 1024 bytes per packet.
class Producer : public core::Connection, public core::FedProducer {
 public:
  explicit Producer(std::shared_ptr<core::Reader> body);
  Result<std::shared_ptr<core::Receiver>> GetTrack(const core::MediaPtr& media,
                                                   const core::CodecPtr& codec) override {
    return Connection::GetTrack(media, codec);
  }
  // One whole block at a time, until the body fails or ends.
  Status Feed(core::Bytes bytes) override;

 private:
  std::vector<uint8_t> block_;  // less than one block
};

std::shared_ptr<Producer> Open(std::shared_ptr<core::Reader> body);

// A stream's audio fed into the standard input of a process, in the codec it was made with;
// G.711 at 8000 Hz is accepted too and converted. Tracks are added before Start.
class Backchannel : public core::Connection, public core::Producer, public core::Consumer {
 public:
  Backchannel(std::shared_ptr<shell::Command> cmd, core::CodecPtr codec);

  Result<std::shared_ptr<core::Receiver>> GetTrack(const core::MediaPtr& media,
                                                   const core::CodecPtr& codec) override;
  Status AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                  const std::shared_ptr<core::Receiver>& track) override;
  // Runs the command until it ends.
  Status Start() override;
  ~Backchannel() override;

 private:
  std::shared_ptr<shell::Command> cmd_;
  const core::CodecPtr codec_;  // what the process reads
  std::mutex write_mu_;
};

// `codec` is a codec text ("pcma/8000"); empty gives PCML at 16000 Hz.
Result<std::shared_ptr<Backchannel>> NewBackchannel(std::shared_ptr<shell::Command> cmd,
                                                    std::string_view codec);

}  // namespace vidaro::pcm

#endif  // VIDARO_PKG_PCM_STREAM_H_
