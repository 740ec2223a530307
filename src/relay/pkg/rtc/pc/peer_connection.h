#ifndef VIDARO_PKG_RTC_PC_PEER_CONNECTION_H_
#define VIDARO_PKG_RTC_PC_PEER_CONNECTION_H_

// One peer connection: transceivers and data channels, offer and answer, and the transport
// stack under them (ICE, DTLS, SRTP, SCTP) on one strand of the relay's I/O contexts. It has
// no thread of its own. Calls may come from any thread; callbacks run on the connection's
// strand (or on the caller's thread for what a call itself causes), never under its locks.
//
// Answering: transceivers with their mids (optional), SetRemoteDescription(offer),
// CreateAnswer, SetLocalDescription, then LocalDescription at once (trickle: candidates
// through OnIceCandidate) or from OnGatheringComplete (whole). Offering: transceivers and data
// channels, CreateOffer, SetLocalDescription, SetRemoteDescription(answer). Local tracks are
// bound once both descriptions are set; DTLS starts when ICE connects, SCTP when DTLS has,
// and the state is "connected" once DTLS is up.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "relay/pkg/rtc/candidate.h"
#include "relay/pkg/rtc/pc/api.h"
#include "relay/pkg/rtc/pc/description.h"
#include "relay/pkg/rtc/pc/track.h"
#include "relay/pkg/rtc/rtp/rtcp.h"
#include "relay/pkg/rtc/sctp/sctp.h"
#include "relay/pkg/rtc/transport.h"

namespace vidaro::rtc {

class PeerConnection;

enum class SdpType : uint8_t { kOffer, kAnswer };

struct SessionDescriptionText {
  SdpType type = SdpType::kOffer;
  std::string sdp;
};

// Numbered 1 to 6 as the relay counts them.
enum class PeerConnectionState : uint8_t {
  kNew = 1,
  kConnecting,
  kConnected,
  kDisconnected,
  kFailed,
  kClosed
};
const char* PeerConnectionStateName(PeerConnectionState s);

class RtpSender {
 public:
  RtpSender(uint32_t ssrc, std::shared_ptr<TrackLocal> track)
      : ssrc_(ssrc), track_(std::move(track)) {}
  uint32_t Ssrc() const { return ssrc_; }
  std::shared_ptr<TrackLocal> Track() const;
  // Unbinds the track; the sender sends nothing more.
  tiltara::Status Stop();
  bool stopped() const;

 private:
  friend class PeerConnection;
  const uint32_t ssrc_;
  mutable std::mutex mu_;
  std::shared_ptr<TrackLocal> track_;
  std::optional<TrackBindContext> bound_;
  bool stopped_ = false;
};

class RtpReceiver {
 public:
  std::shared_ptr<RemoteTrack> Track() const;

 private:
  friend class PeerConnection;
  mutable std::mutex mu_;
  std::shared_ptr<RemoteTrack> track_;
};

struct TransceiverInit {
  Direction direction = Direction::kSendRecv;
};

class RtpTransceiver {
 public:
  RtpTransceiver(MediaKind kind, Direction direction, std::shared_ptr<RtpSender> sender)
      : kind_(kind),
        direction_(direction),
        sender_(std::move(sender)),
        receiver_(std::make_shared<RtpReceiver>()) {}
  MediaKind Kind() const { return kind_; }
  std::string Mid() const;
  // Fails once the mid has been negotiated to another value.
  tiltara::Status SetMid(std::string mid);
  Direction GetDirection() const;
  std::shared_ptr<RtpSender> Sender() const;
  // A sender of its own, or none (the transceiver then only receives).
  void SetSender(std::shared_ptr<RtpSender> sender);
  std::shared_ptr<RtpReceiver> Receiver() const { return receiver_; }
  // Only codecs of the media engine; each is matched by MIME type, clock rate and channels
  // (and fmtp when given). Empty: the engine's own order.
  tiltara::Status SetCodecPreferences(const std::vector<CodecParameters>& codecs);
  // The sender stops and the next description rejects the section.
  tiltara::Status Stop();
  bool Stopped() const;

 private:
  friend class PeerConnection;
  const MediaKind kind_;
  mutable std::mutex mu_;
  std::string mid_;
  bool mid_negotiated_ = false;
  Direction direction_;
  std::optional<Direction> current_;
  std::shared_ptr<RtpSender> sender_;
  std::shared_ptr<RtpReceiver> receiver_;
  std::vector<CodecParameters> preferences_;  // already resolved against the engine
  const MediaEngine* engine_ = nullptr;
  std::vector<CodecParameters> negotiated_;
  bool stopped_ = false;
};

enum class DataChannelState : uint8_t { kConnecting, kOpen, kClosing, kClosed };

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  static constexpr size_t kMaxBuffered = 16 * 1024 * 1024;
  const std::string& Label() const { return label_; }
  const std::string& Protocol() const { return options_.protocol; }
  std::optional<uint16_t> Id() const;
  DataChannelState State() const;
  // Each is called once the channel is open (at once when it already is).
  void OnOpen(std::function<void()> fn);
  void OnMessage(std::function<void(std::span<const uint8_t> data, bool binary)> fn);
  void OnClose(std::function<void()> fn);
  // Queued for the connection's strand; fails when the channel is not open or too much waits.
  tiltara::Status Send(std::span<const uint8_t> data, bool binary = true);
  tiltara::Status SendText(std::string_view text);
  void Close();

 private:
  friend class PeerConnection;
  DataChannel(std::weak_ptr<PeerConnection> pc, std::string label, ChannelOptions options)
      : pc_(std::move(pc)), label_(std::move(label)), options_(std::move(options)) {}
  void SetOpen(uint16_t stream);
  void SetClosed();
  void Deliver(std::span<const uint8_t> data, bool binary);

  std::weak_ptr<PeerConnection> pc_;
  const std::string label_;
  const ChannelOptions options_;
  mutable std::mutex mu_;
  std::optional<uint16_t> stream_;
  DataChannelState state_ = DataChannelState::kConnecting;
  std::function<void()> on_open_, on_close_;
  std::function<void(std::span<const uint8_t>, bool)> on_message_;
  std::atomic<size_t> buffered_{0};
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  static constexpr size_t kMaxTransceivers = 32;
  static constexpr size_t kMaxDataChannels = 64;
  static constexpr size_t kMaxRemoteTracks = 16;

  tiltara::Result<std::shared_ptr<RtpTransceiver>> AddTransceiverFromKind(
      MediaKind kind, TransceiverInit init = {});
  tiltara::Result<std::shared_ptr<RtpTransceiver>> AddTransceiverFromTrack(
      std::shared_ptr<TrackLocal> track, TransceiverInit init = {});
  tiltara::Result<std::shared_ptr<RtpSender>> AddTrack(std::shared_ptr<TrackLocal> track);
  std::vector<std::shared_ptr<RtpTransceiver>> GetTransceivers() const;
  tiltara::Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label,
                                                                  ChannelOptions options = {});

  tiltara::Result<SessionDescriptionText> CreateOffer();
  tiltara::Result<SessionDescriptionText> CreateAnswer();
  // The text must be the last one CreateOffer or CreateAnswer gave.
  tiltara::Status SetLocalDescription(const SessionDescriptionText& d);
  tiltara::Status SetRemoteDescription(const SessionDescriptionText& d);
  // With the candidates gathered so far (and the end marker once gathering is complete).
  std::optional<SessionDescriptionText> LocalDescription() const;
  // One-shot: fn runs once gathering is complete (at once when it already is).
  void OnGatheringComplete(std::function<void()> fn);
  // A line ("candidate:..." or "a=candidate:..."); an empty one ends the remote candidates.
  tiltara::Status AddIceCandidate(std::string_view line);
  tiltara::Status AddIceCandidate(const CandidateInit& init) {
    return AddIceCandidate(init.candidate);
  }

  void OnIceCandidate(std::function<void(const std::optional<Candidate>&)> fn);
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn);
  void OnIceConnectionStateChange(std::function<void(TransportState)> fn);
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn);
  void OnTrack(std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<RtpReceiver>)> fn);
  void OnSelectedCandidatePairChange(std::function<void(const CandidatePair&)> fn);
  // RTCP the remote sent, after the interceptors have answered what is theirs.
  void OnRtcp(std::function<void(std::span<const rtcp::Packet>)> fn);

  tiltara::Status WriteRtcp(std::span<const rtcp::Packet> packets);
  PeerConnectionState ConnectionState() const;
  TransportState IceConnectionState() const;
  tiltara::Status Close();

 private:
  friend class Api;
  friend class DataChannel;
  struct Media;  // what lives on the strand
  class WriteStream;

  PeerConnection(std::shared_ptr<const Api> api, Configuration config);
  void Init();
  tiltara::Status EnsureTransport(bool controlling);  // under mu_
  std::vector<CodecParameters> CodecsOf(const RtpTransceiver& t) const;
  LocalMedia LocalMediaOf(const RtpTransceiver& t, Direction direction,
                          const std::vector<CodecParameters>& codecs) const;
  std::string LocalText() const;                              // under mu_
  tiltara::Status ApplyRemoteCandidates(const RemoteSdp& d);  // under mu_
  void Negotiated();                                          // outside mu_
  // On the strand.
  void HandleIceState(TransportState s);
  void HandlePacket(std::span<const uint8_t> p);
  void HandleRtp(std::span<const uint8_t> p);
  void HandleRtcp(std::span<const uint8_t> p);
  void StartDtls();
  void OnDtlsConnected(const std::optional<SrtpKeys>& keys);
  void OnTimer();
  void StartSctp();
  void ScheduleTimer();
  void UpdateState();
  void SendChannelMessage(std::shared_ptr<DataChannel> ch, std::vector<uint8_t> data, bool binary);
  void CloseChannel(std::shared_ptr<DataChannel> ch);
  void OpenPendingChannels();
  // Protects `packet` in place and sends it.
  tiltara::Status SendRtp(std::vector<uint8_t>& packet);

  const std::shared_ptr<const Api> api_;
  const Configuration config_;

  mutable std::mutex mu_;
  std::shared_ptr<IceTransport> transport_;
  std::vector<std::shared_ptr<RtpTransceiver>> transceivers_;
  std::vector<std::shared_ptr<DataChannel>> channels_;
  bool want_data_ = false;  // a data channel section is (to be) negotiated
  std::string data_mid_;
  uint16_t remote_sctp_port_ = 5000;
  int next_mid_ = 0;
  uint64_t session_id_ = 0;
  uint64_t version_ = 1;
  std::string cname_;
  // Signalling.
  std::optional<SdpType> pending_local_;   // a local offer waiting for its answer
  std::optional<SdpType> pending_remote_;  // a remote offer waiting for our answer
  std::optional<LocalSdp> local_;
  SdpType local_type_ = SdpType::kOffer;
  bool remote_credentials_set_ = false;
  std::optional<LocalSdp> created_;  // the last CreateOffer or CreateAnswer
  std::string created_text_;
  SdpType created_type_ = SdpType::kOffer;
  std::optional<RemoteSdp> remote_;
  bool gathering_started_ = false;
  bool gathering_complete_ = false;
  std::vector<std::string> local_candidates_;
  std::vector<std::function<void()>> gathering_waiters_;
  bool dtls_client_ = false;
  std::string remote_fingerprint_;
  bool negotiated_ = false;
  bool closed_ = false;
  TransportState ice_state_ = TransportState::kNew;
  PeerConnectionState state_ = PeerConnectionState::kNew;
  // Callbacks.
  std::function<void(const std::optional<Candidate>&)> on_candidate_;
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel_;
  std::function<void(TransportState)> on_ice_state_;
  std::function<void(PeerConnectionState)> on_state_;
  std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<RtpReceiver>)> on_track_;
  std::function<void(const CandidatePair&)> on_pair_;
  std::function<void(std::span<const rtcp::Packet>)> on_rtcp_;

  // SRTP and the interceptors: the strand's receive path and any thread's writes.
  std::mutex media_mu_;
  std::unique_ptr<Media> media_;
};

}  // namespace vidaro::rtc

#endif  // VIDARO_PKG_RTC_PC_PEER_CONNECTION_H_
