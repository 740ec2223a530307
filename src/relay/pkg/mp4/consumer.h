#ifndef VIDARO_PKG_MP4_CONSUMER_H_
#define VIDARO_PKG_MP4_CONSUMER_H_

// The MP4 consumers: a fragmented stream, and key frames alone.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "relay/core/connection.h"
#include "relay/core/output.h"
#include "relay/pkg/mp4/mp4.h"

namespace vidaro::mp4 {

// What both MP4 consumers share: the writer's wake-up, the muxer and the attached codecs.
class Fragmented : public core::Connection, public core::Consumer, public core::Output {
 public:
  Status Stop() override;
  void SetReady(std::function<void()> ready) override;
  // The codecs of the attached tracks, as the muxer writes them.
  std::vector<core::CodecPtr> TrackCodecs() const;

 protected:
  explicit Fragmented(core::Medias medias);
  // Attaches a pulled sender of `codec` behind `stage` (none: frames pass as they are).
  void Attach(const core::MediaPtr& media, core::CodecPtr codec, core::HandlerFunc stage,
              core::Receiver& track);

  struct Ready;
  std::shared_ptr<Ready> ready_;
  mutable std::mutex mu_;  // muxer_, codecs_ and the state of the subclasses
  Muxer muxer_;
  std::vector<core::CodecPtr> codecs_;
  std::atomic<bool> stopped_{false};
  std::vector<core::PacketPtr> staged_;  // a conversion stage's frames; the writer's only
};

// A stream as one fragmented MP4 for its connection's one writer: the initialisation segment,
// then one fragment per frame, starting at the first video key frame (at once for audio only).
class Consumer : public Fragmented {
 public:
  // Without medias: H.264 or H.265 video and AAC audio.
  explicit Consumer(core::Medias medias = {});

  Status AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                  const std::shared_ptr<core::Receiver>& track) override;
  // The first call builds the initialisation segment; an error there ends the output at once.
  bool Take(std::vector<core::Chunk>& out) override;

  // Applied to the initialisation segment; set before the writer takes.
  int Rotate = 0;
  int ScaleX = 0;
  int ScaleY = 0;

 private:
  bool start_ = false;
  bool init_sent_ = false;
  bool failed_ = false;
};

// Each video key frame as a small MP4 of its own (initialisation segment and one fragment).
class Keyframe : public Fragmented {
 public:
  // Without medias: H.264 or H.265 video.
  explicit Keyframe(core::Medias medias = {});

  Status AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                  const std::shared_ptr<core::Receiver>& track) override;
  bool Take(std::vector<core::Chunk>& out) override;

 private:
  std::vector<uint8_t> init_;
};

}  // namespace vidaro::mp4

#endif  // VIDARO_PKG_MP4_CONSUMER_H_
