// A consumer that only looks: it binds every track it is given and delivers nothing.
#ifndef VIDARO_PKG_PROBE_PROBE_H_
#define VIDARO_PKG_PROBE_PROBE_H_

#include <memory>

#include "relay/core/connection.h"
#include "relay/core/http.h"

namespace vidaro::probe {

// A consumer that only looks: it binds a sender to every track it is given but never starts
// them, so packets are counted and nothing is delivered. It is a producer too, so that
// back-channel medias ("microphone") can be matched.
class Probe : public core::Connection, public core::Consumer, public core::Producer {
 public:
  // Medias from the query keys "video" and "audio" (wanted), then one per "microphone" value
  // (offered back).
  explicit Probe(const core::Query& query);

  core::Medias GetMedias() override { return Connection::GetMedias(); }
  Status AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                  const std::shared_ptr<core::Receiver>& track) override;
  Result<std::shared_ptr<core::Receiver>> GetTrack(const core::MediaPtr& media,
                                                   const core::CodecPtr& codec) override;
  Status Start() override { return {}; }
  // Nothing to read: it ends at once, reported from the worker pool, with no thread of its own.
  void StartAsync(std::function<void(Status)> done) override;
  Status Stop() override { return Connection::Stop(); }
};

std::shared_ptr<Probe> NewProbe(const core::Query& query);

}  // namespace vidaro::probe

#endif  // VIDARO_PKG_PROBE_PROBE_H_
