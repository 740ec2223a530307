#ifndef VIDARO_PKG_WEBRTC_CONN_H_
#define VIDARO_PKG_WEBRTC_CONN_H_

// One peer connection as a connection of the media model: remote tracks become receivers,
// senders feed local tracks, and the medias come from the remote description. Also the offer
// and answer steps on it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "relay/core/connection.h"
#include "relay/pkg/rtc/pc/peer_connection.h"

namespace vidaro::webrtc {

// What a connection tells its listeners.
using Event =
    std::variant<rtc::Candidate, std::shared_ptr<rtc::DataChannel>, rtc::PeerConnectionState>;
using CandidateFilter = std::function<bool(const rtc::Candidate*)>;

class Conn : public core::Connection,
             public core::Producer,
             public core::Consumer,
             public std::enable_shared_from_this<Conn> {
 public:
  // The longest the complete offers and answers wait for gathering; then the candidates found
  // so far are used.
  static constexpr std::chrono::milliseconds kGatherTimeout{10000};

  // NewConn: wraps the peer connection and installs its callbacks.
  static std::shared_ptr<Conn> New(std::shared_ptr<rtc::PeerConnection> pc);
  ~Conn() override;

  void Listen(std::function<void(const Event&)> fn);
  void Fire(const Event& e);

  core::Medias GetMedias() override;
  Result<std::shared_ptr<core::Receiver>> GetTrack(const core::MediaPtr& media,
                                                   const core::CodecPtr& codec) override;
  Status AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                  const std::shared_ptr<core::Receiver>& receiver) override;
  // Blocks until the connection closes.
  Status Start() override;
  // Reports once the connection closes; no thread waits meanwhile.
  void StartAsync(std::function<void(Status)> done) override;
  Status Stop() override;
  Status Close();

  // Offerer side.
  Result<std::string> CreateOffer(const core::Medias& medias);
  Result<std::string> CreateCompleteOffer(const core::Medias& medias,
                                          std::chrono::milliseconds timeout = kGatherTimeout);
  Status SetAnswer(const std::string& answer);
  // Answerer side.
  Status SetOffer(const std::string& offer);
  Result<std::string> GetAnswer();
  Result<std::string> GetCompleteAnswer(const std::vector<std::string>& extra_lines,
                                        CandidateFilter filter,
                                        std::chrono::milliseconds timeout = kGatherTimeout);

  // Waits (blocking) until gathering is complete or the timeout passes.
  void WaitGathering(std::chrono::milliseconds timeout);

  const std::shared_ptr<rtc::PeerConnection>& pc() const { return pc_; }
  uint8_t Mode = 0;

 private:
  explicit Conn(std::shared_ptr<rtc::PeerConnection> pc);
  void Install();
  void OnTrack(std::shared_ptr<rtc::RemoteTrack> track, std::shared_ptr<rtc::RtpReceiver> rx);
  void OnState(rtc::PeerConnectionState s);
  void OnPair(const rtc::CandidatePair& pair);
  void StartPictureLoss(uint32_t ssrc);
  void Finish();

  std::shared_ptr<rtc::PeerConnection> pc_;
  std::mutex listen_mu_;
  std::vector<std::function<void(const Event&)>> listeners_;
  std::string offer_;

  std::mutex track_mu_;  // lookup and append of receivers as one step

  std::mutex closed_mu_;
  std::condition_variable closed_cv_;
  bool closed_ = false;
  bool closing_ = false;
  bool connected_ = false;
  std::vector<std::function<void(Status)>> done_;
  std::vector<std::shared_ptr<std::function<void()>>> pli_ticks_;
};

}  // namespace vidaro::webrtc

#endif  // VIDARO_PKG_WEBRTC_CONN_H_
