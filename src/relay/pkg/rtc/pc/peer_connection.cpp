// The signalling half of a peer connection: transceivers, data channels, the callbacks, and the
// binding of local tracks once a negotiation is complete. Its offers, answers and descriptions
// are in peer_connection_sdp.cpp; the media half is in peer_connection_media.cpp.
#include "relay/pkg/rtc/pc/peer_connection.h"

#include <openssl/rand.h>

#include "relay/pkg/rtc/pc/peer_connection_internal.h"

namespace vidaro::rtc {

namespace {

using tiltara::Error;
using tiltara::Result;
using tiltara::Status;
using SteadyClock = std::chrono::steady_clock;

// The mask clears the top two bits, so the result is at most 2^62 - 1.
uint64_t RandomSessionId() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v & 0x3fffffffffffffffULL;  // fits the signed 63 bits some readers take
}

// The array's size counts the closing NUL, so one is taken off to leave 62 characters. A byte of
// 200 gives 200 % 62 = 14, the letter "o".
std::string RandomToken(size_t n) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<unsigned char> r(n);
  RAND_bytes(r.data(), static_cast<int>(n));
  std::string s;
  for (unsigned char c : r) s += kChars[c % (sizeof kChars - 1)];
  return s;
}

}  // namespace

PeerConnection::PeerConnection(std::shared_ptr<const Api> api, Configuration config)
    : api_(std::move(api)), config_(std::move(config)), media_(std::make_unique<Media>()) {
  session_id_ = RandomSessionId();
  cname_ = RandomToken(16);
  // Without interceptors the pointer in media_ stays null, and Negotiated checks for that. cname_
  // must be filled before it is copied into the options here.
  if (api_->media().interceptors()) {
    Interceptors::Options o;
    o.ssrc = RandomU32();
    o.cname = cname_;
    media_->interceptors = std::make_unique<Interceptors>(o);
  }
}

void PeerConnection::Init() {}

PeerConnection::~PeerConnection() {
  std::shared_ptr<IceTransport> t;
  {
    std::lock_guard lock(mu_);
    // The transport is copied under the lock and closed outside it, so Close cannot meet mu_
    // already held by this thread.
    t = transport_;
  }
  if (t) t->Close();
}

// ---- transceivers and channels ----

Result<std::shared_ptr<RtpTransceiver>> PeerConnection::AddTransceiverFromKind(
    MediaKind kind, TransceiverInit init) {
  // The limit check and the insertion share one lock, so calls from several threads cannot pass
  // the limit of 32 together.
  std::lock_guard lock(mu_);
  if (closed_) return Error("peer connection: closed");
  if (transceivers_.size() >= kMaxTransceivers)
    return Error("peer connection: too many transceivers");
  // The sender has an SSRC but no track, so Negotiated passes over it when it binds.
  auto t = std::make_shared<RtpTransceiver>(kind, init.direction,
                                            std::make_shared<RtpSender>(RandomU32(), nullptr));
  // A plain pointer into the Api, which api_ keeps alive for as long as this connection lives.
  // SetCodecPreferences resolves against it.
  t->engine_ = &api_->media();
  transceivers_.push_back(t);
  return t;
}

Result<std::shared_ptr<RtpTransceiver>> PeerConnection::AddTransceiverFromTrack(
    std::shared_ptr<TrackLocal> track, TransceiverInit init) {
  if (!track) return Error("peer connection: no track");
  std::lock_guard lock(mu_);
  if (closed_) return Error("peer connection: closed");
  if (transceivers_.size() >= kMaxTransceivers)
    return Error("peer connection: too many transceivers");
  // Read before the track is moved into the sender below; afterwards the pointer is null.
  const MediaKind kind = track->Kind();
  auto t = std::make_shared<RtpTransceiver>(
      kind, init.direction, std::make_shared<RtpSender>(RandomU32(), std::move(track)));
  t->engine_ = &api_->media();
  transceivers_.push_back(t);
  return t;
}

// Each call adds a new transceiver with the default direction, sendrecv; an existing one without a
// track is not reused.
Result<std::shared_ptr<RtpSender>> PeerConnection::AddTrack(std::shared_ptr<TrackLocal> track) {
  auto t = AddTransceiverFromTrack(std::move(track));
  if (!t.ok()) return t.error();
  return (*t)->Sender();
}

std::vector<std::shared_ptr<RtpTransceiver>> PeerConnection::GetTransceivers() const {
  std::lock_guard lock(mu_);
  // A copy of the list, so the caller can walk it without the lock; the transceivers themselves
  // are shared.
  return transceivers_;
}

Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(std::string label,
                                                                       ChannelOptions options) {
  // Counted in bytes; exactly 1024 still passes.
  if (label.size() > 1024) return Error("data channel: label too long");
  // Either limit may be given, or neither, but not both.
  if (options.max_retransmits && options.max_packet_life_ms) {
    return Error("data channel: both retransmits and packet life given");
  }
  // The channel gets a weak reference because channels_ owns the channel; a strong one back would
  // keep both alive forever.
  std::shared_ptr<DataChannel> ch(
      new DataChannel(weak_from_this(), std::move(label), std::move(options)));
  std::shared_ptr<IceTransport> t;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("peer connection: closed");
    if (channels_.size() >= kMaxDataChannels)
      return Error("peer connection: too many data channels");
    channels_.push_back(ch);
    want_data_ = true;
    // Null until a transport has been made; the channel then just waits in channels_ as
    // kConnecting.
    t = transport_;
  }
  // Opened at once when the association is up already.
  if (t) {
    // Channels are opened on the strand. The task holds the connection weakly, so a queued task
    // does not prolong its life and does nothing once it is gone.
    t->Post([w = weak_from_this()] {
      if (auto pc = w.lock()) pc->OpenPendingChannels();
    });
  }
  return ch;
}

// ---- callbacks ----

void PeerConnection::OnIceCandidate(std::function<void(const std::optional<Candidate>&)> fn) {
  // As with the other setters below, there is one handler per event: a new one replaces the old,
  // and an empty one clears it. Unlike DataChannel::OnOpen, a handler set late is not called for
  // what has already happened.
  std::lock_guard lock(mu_);
  on_candidate_ = std::move(fn);
}
void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  std::lock_guard lock(mu_);
  on_data_channel_ = std::move(fn);
}
void PeerConnection::OnIceConnectionStateChange(std::function<void(TransportState)> fn) {
  std::lock_guard lock(mu_);
  on_ice_state_ = std::move(fn);
}
void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) {
  std::lock_guard lock(mu_);
  on_state_ = std::move(fn);
}
void PeerConnection::OnTrack(
    std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<RtpReceiver>)> fn) {
  std::lock_guard lock(mu_);
  on_track_ = std::move(fn);
}
void PeerConnection::OnSelectedCandidatePairChange(std::function<void(const CandidatePair&)> fn) {
  std::lock_guard lock(mu_);
  on_pair_ = std::move(fn);
}
void PeerConnection::OnRtcp(std::function<void(std::span<const rtcp::Packet>)> fn) {
  std::lock_guard lock(mu_);
  on_rtcp_ = std::move(fn);
}

PeerConnectionState PeerConnection::ConnectionState() const {
  std::lock_guard lock(mu_);
  return state_;
}

TransportState PeerConnection::IceConnectionState() const {
  std::lock_guard lock(mu_);
  return ice_state_;
}

// ---- after negotiation ----

void PeerConnection::Negotiated() {
  // Work is gathered under the locks and done after they are released, because Bind is the track's
  // code and may call back into the connection.
  struct Bind {
    std::shared_ptr<RtpSender> sender;
    std::shared_ptr<TrackLocal> track;
    TrackBindContext context;
  };
  std::vector<Bind> binds;
  std::shared_ptr<IceTransport> t;
  {
    std::lock_guard lock(mu_);
    t = transport_;
    for (const auto& tr : transceivers_) {
      // Locks are taken in the order connection, transceiver, sender; taking them the other way
      // round elsewhere could deadlock.
      std::lock_guard tl(tr->mu_);
      // current_ is empty until a direction has been negotiated. A transceiver agreed as recvonly
      // or inactive binds nothing.
      if (tr->stopped_ || !tr->current_ || !Sends(*tr->current_) || !tr->sender_) continue;
      auto& s = tr->sender_;
      std::lock_guard sl(s->mu_);
      // A sender already bound is skipped, so a later negotiation does not bind its track twice.
      if (s->stopped_ || !s->track_ || s->bound_) continue;
      TrackBindContext ctx{s->track_->ID(), s->ssrc_, tr->negotiated_,
                           std::make_shared<WriteStream>(weak_from_this())};
      // Set before Bind runs, which claims the sender: a second Negotiated on another thread then
      // skips it. It is a copy, since ctx is moved on the next line.
      s->bound_ = ctx;
      binds.push_back({s, s->track_, std::move(ctx)});
    }
  }
  for (auto& b : binds) {
    auto codec = b.track->Bind(b.context);
    if (!codec.ok()) {
      std::lock_guard sl(b.sender->mu_);
      // Clearing the claim lets the next negotiation try this track again. The failure is not
      // reported, and the other tracks are still bound.
      b.sender->bound_.reset();
      continue;
    }
    // The interceptors are shared with the strand's receive path, so they have a lock of their
    // own.
    std::lock_guard ml(media_mu_);
    if (media_->interceptors) {
      // A codec that gives no clock rate is counted at 90000, the usual RTP video clock; Opus at
      // 48000 keeps its own.
      media_->interceptors->AddLocalStream(b.context.ssrc,
                                           codec->clock_rate ? codec->clock_rate : 90000);
    }
  }
  if (t) {
    // Posted even when no track was bound, since a connection with only data channels needs DTLS
    // too.
    t->Post([w = weak_from_this()] {
      if (auto pc = w.lock()) pc->StartDtls();
    });
  }
}

}  // namespace vidaro::rtc
