// The small objects of a peer connection: senders, receivers, transceivers, data channels and
// the API with its settings.
#include <openssl/rand.h>

#include <algorithm>

#include "relay/pkg/rtc/pc/peer_connection.h"

namespace vidaro::rtc {

// Unknown names are dropped without an error, and the returned list shows the caller what was
// kept: {"udp4", "quic"} gives {"udp4"}. Order and duplicates stay as given. When nothing is kept,
// the filter becomes an empty list.
std::vector<std::string> SettingEngine::SetNetworkTypes(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& n : names) {
    if (n == "udp4" || n == "udp6" || n == "tcp4" || n == "tcp6") kept.push_back(n);
  }
  ice_.filters.networks = kept;
  return kept;
}

// Equal bounds pass and give a range of one port. On failure the range set earlier stays in force.
tiltara::Status SettingEngine::SetEphemeralUdpPortRange(uint16_t min, uint16_t max) {
  if (max < min) return tiltara::Error("settings: port range max below min");
  ice_.udp_ports = std::pair{min, max};
  return {};
}

// Each plan has two accepted spellings, compared with regard to case; another name gives nullopt,
// so the caller picks the fallback.
std::optional<SdpSemantics> SdpSemanticsFromName(std::string_view name) {
  if (name == "unified-plan" || name == "UnifiedPlan") return SdpSemantics::kUnifiedPlan;
  if (name == "unified-plan-with-fallback" || name == "UnifiedPlanWithFallback") {
    return SdpSemantics::kUnifiedPlanWithFallback;
  }
  return std::nullopt;
}

// The Api must be owned by a shared_ptr from the start, because NewPeerConnection calls
// shared_from_this.
std::shared_ptr<Api> Api::Create(MediaEngine media, SettingEngine settings) {
  return std::shared_ptr<Api>(new Api(std::move(media), std::move(settings)));
}

// One bad URL in any server fails the whole call before a connection is built. Only the scheme
// prefix is checked, in lower case; the rest of the URL is not parsed here.
tiltara::Result<std::shared_ptr<PeerConnection>> Api::NewPeerConnection(Configuration config) {
  for (const auto& s : config.ice_servers) {
    for (const auto& u : s.urls) {
      if (!u.starts_with("stun:") && !u.starts_with("turn:") && !u.starts_with("turns:") &&
          !u.starts_with("stuns:")) {
        return tiltara::Error("peer connection: ICE server URL is not stun: or turn:");
      }
    }
  }
  // The connection holds a reference to this Api, which keeps the media engine alive for the
  // transceivers that point into it. Init runs after the shared_ptr exists, since weak_from_this
  // gives nothing inside a constructor.
  std::shared_ptr<PeerConnection> pc(new PeerConnection(shared_from_this(), std::move(config)));
  pc->Init();
  return pc;
}

const char* PeerConnectionStateName(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      return "closed";
  }
  return "closed";
}

std::shared_ptr<TrackLocal> RtpSender::Track() const {
  std::lock_guard lock(mu_);
  return track_;
}

bool RtpSender::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

// A second call succeeds and does nothing. A sender that was never bound has no context, so its
// track gets no Unbind.
tiltara::Status RtpSender::Stop() {
  std::shared_ptr<TrackLocal> track;
  std::optional<TrackBindContext> bound;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    stopped_ = true;
    track = track_;
    // The context is taken out under the lock, so one Unbind at most gets it. Unbind itself runs
    // with mu_ free, because it is the track's code and may call back into the sender.
    bound.swap(bound_);
  }
  if (track && bound) return track->Unbind(*bound);
  return {};
}

std::shared_ptr<RemoteTrack> RtpReceiver::Track() const {
  std::lock_guard lock(mu_);
  return track_;
}

std::string RtpTransceiver::Mid() const {
  std::lock_guard lock(mu_);
  return mid_;
}

tiltara::Status RtpTransceiver::SetMid(std::string mid) {
  if (mid.empty() || mid.size() > kMaxMidSize) return tiltara::Error("transceiver: bad mid");
  std::lock_guard lock(mu_);
  // Setting the same mid again is still allowed after negotiation; only a change is refused.
  if (mid_negotiated_ && mid != mid_) return tiltara::Error("transceiver: mid already negotiated");
  mid_ = std::move(mid);
  return {};
}

Direction RtpTransceiver::GetDirection() const {
  std::lock_guard lock(mu_);
  return direction_;
}

std::shared_ptr<RtpSender> RtpTransceiver::Sender() const {
  std::lock_guard lock(mu_);
  return sender_;
}

void RtpTransceiver::SetSender(std::shared_ptr<RtpSender> sender) {
  std::lock_guard lock(mu_);
  sender_ = std::move(sender);
}

// Turns the wanted codecs into the engine's own entries, in the order wanted. One that matches
// nothing fails the call and leaves the former preferences in place.
tiltara::Status RtpTransceiver::SetCodecPreferences(const std::vector<CodecParameters>& codecs) {
  std::vector<CodecParameters> resolved;
  if (engine_ != nullptr) {
    for (const auto& want : codecs) {
      bool found = false;
      for (const auto& c : engine_->Codecs(kind_)) {
        CodecParameters probe = want;
        // A codec wanted without fmtp borrows the entry's, so the H.264 comparison in CodecMatches
        // cannot rule it out.
        if (probe.fmtp.empty()) probe.fmtp = c.fmtp;
        // A given fmtp must equal the entry's text exactly, which is stricter than CodecMatches,
        // where the H.264 level does not count.
        if (CodecMatches(c, probe) && (want.fmtp.empty() || want.fmtp == c.fmtp)) {
          // The search goes on after a match: "video/H264" without fmtp, with packetization modes
          // 0 and 1 registered, adds both entries in engine order.
          resolved.push_back(c);
          found = true;
        }
      }
      if (!found) return tiltara::Error("transceiver: codec " + want.mime_type + " not registered");
    }
  }
  std::lock_guard lock(mu_);
  preferences_ = std::move(resolved);
  return {};
}

tiltara::Status RtpTransceiver::Stop() {
  std::shared_ptr<RtpSender> sender;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    stopped_ = true;
    direction_ = Direction::kInactive;
    sender = sender_;
  }
  // The track and the sender are stopped with mu_ released, as both take locks of their own. The
  // receiver has no track until one is set, hence the null check.
  auto rt = receiver_->Track();
  if (rt) rt->Close();
  return sender ? sender->Stop() : tiltara::Status{};
}

bool RtpTransceiver::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::optional<uint16_t> DataChannel::Id() const {
  std::lock_guard lock(mu_);
  return stream_;
}

DataChannelState DataChannel::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void DataChannel::OnOpen(std::function<void()> fn) {
  bool now;
  {
    std::lock_guard lock(mu_);
    on_open_ = fn;
    // The state is read under the lock that stored the handler, and SetOpen changes it under the
    // same lock. So either this call sees kOpen or SetOpen sees the handler, and it is neither
    // missed nor run twice.
    now = state_ == DataChannelState::kOpen;
  }
  if (now && fn) fn();
}

void DataChannel::OnMessage(std::function<void(std::span<const uint8_t>, bool)> fn) {
  std::lock_guard lock(mu_);
  on_message_ = std::move(fn);
}

void DataChannel::OnClose(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_close_ = std::move(fn);
}

tiltara::Status DataChannel::Send(std::span<const uint8_t> data, bool binary) {
  // The channel holds its connection weakly; this reference keeps it alive until the message is
  // handed over. If the connection is gone, sending fails as not open.
  auto pc = pc_.lock();
  {
    std::lock_guard lock(mu_);
    if (state_ != DataChannelState::kOpen || !pc) {
      return tiltara::Error("data channel " + label_ + ": not open");
    }
  }
  // The limit itself still fits: with 16777000 bytes waiting, 216 more are taken and 217 are
  // refused.
  if (buffered_.load() + data.size() > kMaxBuffered) {
    return tiltara::Error("data channel " + label_ + ": send buffer full");
  }
  buffered_ += data.size();
  // The bytes are copied because the caller's span need not outlive this call, while the message
  // waits for the strand.
  pc->SendChannelMessage(shared_from_this(), std::vector<uint8_t>(data.begin(), data.end()),
                         binary);
  return {};
}

tiltara::Status DataChannel::SendText(std::string_view text) {
  return Send({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, false);
}

// A channel still connecting can be closed too; SetOpen then finds it no longer kConnecting and
// does not open it.
void DataChannel::Close() {
  auto pc = pc_.lock();
  {
    std::lock_guard lock(mu_);
    if (state_ == DataChannelState::kClosed || state_ == DataChannelState::kClosing) return;
    state_ = DataChannelState::kClosing;
  }
  if (pc) pc->CloseChannel(shared_from_this());
}

void DataChannel::SetOpen(uint16_t stream) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    // The stream number is kept even when Close came first, so Id() still answers for a channel
    // that never opened.
    stream_ = stream;
    if (state_ != DataChannelState::kConnecting) return;
    state_ = DataChannelState::kOpen;
    fn = on_open_;
  }
  if (fn) fn();
}

void DataChannel::SetClosed() {
  // Declared outside the locked block, so the handlers are destroyed after mu_ is released; what
  // they capture may run code of its own.
  std::function<void()> fn, open;
  std::function<void(std::span<const uint8_t>, bool)> message;
  {
    std::lock_guard lock(mu_);
    if (state_ == DataChannelState::kClosed) return;
    state_ = DataChannelState::kClosed;
    // What the owner's handlers hold is let go of once the channel has ended.
    fn.swap(on_close_);
    open.swap(on_open_);
    message.swap(on_message_);
  }
  if (fn) fn();
}

// The handler is copied and called without the lock, so it may call Send or replace itself. With
// no handler set, the message is dropped, not kept for later.
void DataChannel::Deliver(std::span<const uint8_t> data, bool binary) {
  std::function<void(std::span<const uint8_t>, bool)> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_message_;
  }
  if (fn) fn(data, binary);
}

}  // namespace vidaro::rtc
