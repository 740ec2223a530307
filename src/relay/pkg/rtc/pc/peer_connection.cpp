#include "relay/pkg/rtc/pc/peer_connection.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "relay/pkg/rtc/demux.h"
#include "relay/pkg/rtc/dtls/dtls.h"
#include "relay/pkg/rtc/rtp/interceptors.h"
#include "relay/pkg/rtc/srtp/srtp.h"

namespace vidaro::rtc {

namespace {

using tiltara::Error;
using tiltara::Result;
using tiltara::Status;
using SteadyClock = std::chrono::steady_clock;

uint32_t RandomU32() {
  uint32_t v = 0;
  while (v == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

uint64_t RandomSessionId() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v & 0x3fffffffffffffffULL;  // fits the signed 63 bits some readers take
}

std::string RandomToken(size_t n) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<unsigned char> r(n);
  RAND_bytes(r.data(), static_cast<int>(n));
  std::string s;
  for (unsigned char c : r) s += kChars[c % (sizeof kChars - 1)];
  return s;
}

// usrsctp's timers serve every association of the process: however many connections tick,
// they run once per interval.
std::atomic<int64_t> last_sctp_tick{0};
void TickSctp(SteadyClock::time_point now) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  int64_t last = last_sctp_tick.load();
  if (ms - last < SctpAssociation::kTimerInterval.count()) return;
  if (!last_sctp_tick.compare_exchange_strong(last, ms)) return;
  SctpAssociation::HandleTimers(now);
}

}  // namespace

struct PeerConnection::Media {
  // Under media_mu_.
  std::unique_ptr<SrtpSession> srtp;
  std::unique_ptr<Interceptors> interceptors;
  // On the strand only.
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SctpAssociation> sctp;
  std::unique_ptr<StrandTimer> timer;
  std::vector<std::vector<uint8_t>> early_dtls;
  bool dtls_connected = false;
  bool dtls_failed = false;
  bool sctp_wanted = false;
  std::map<uint32_t, std::shared_ptr<RemoteTrack>> tracks;
  std::map<uint16_t, std::shared_ptr<DataChannel>> streams;
};

// The write stream a sender's track is bound to.
class PeerConnection::WriteStream : public RtpWriteStream {
 public:
  explicit WriteStream(std::weak_ptr<PeerConnection> pc) : pc_(std::move(pc)) {}
  Status WriteRtp(const rtp::Header& header, std::span<const uint8_t> payload) override {
    auto pc = pc_.lock();
    if (!pc) return Error("peer connection: closed", tiltara::ErrorKind::kClosed);
    std::vector<uint8_t> out;
    out.reserve(header.MarshalSize() + payload.size() + 16);
    if (auto s = rtp::MarshalHeader(header, out); !s.ok()) return s;
    out.insert(out.end(), payload.begin(), payload.end());
    return pc->SendRtp(std::move(out));
  }
  Status Write(std::span<const uint8_t> packet) override {
    auto pc = pc_.lock();
    if (!pc) return Error("peer connection: closed", tiltara::ErrorKind::kClosed);
    if (!rtp::Parse(packet).ok()) return Error("peer connection: not an RTP packet");
    return pc->SendRtp(std::vector<uint8_t>(packet.begin(), packet.end()));
  }

 private:
  std::weak_ptr<PeerConnection> pc_;
};

PeerConnection::PeerConnection(std::shared_ptr<const Api> api, Configuration config)
    : api_(std::move(api)), config_(std::move(config)), media_(std::make_unique<Media>()) {
  session_id_ = RandomSessionId();
  cname_ = RandomToken(16);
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
    t = transport_;
  }
  if (t) t->Close();
}

// ---- transceivers and channels ----

Result<std::shared_ptr<RtpTransceiver>> PeerConnection::AddTransceiverFromKind(
    MediaKind kind, TransceiverInit init) {
  std::lock_guard lock(mu_);
  if (closed_) return Error("peer connection: closed");
  if (transceivers_.size() >= kMaxTransceivers) return Error("peer connection: too many transceivers");
  auto t = std::make_shared<RtpTransceiver>(kind, init.direction,
                                            std::make_shared<RtpSender>(RandomU32(), nullptr));
  t->engine_ = &api_->media();
  transceivers_.push_back(t);
  return t;
}

Result<std::shared_ptr<RtpTransceiver>> PeerConnection::AddTransceiverFromTrack(
    std::shared_ptr<TrackLocal> track, TransceiverInit init) {
  if (!track) return Error("peer connection: no track");
  std::lock_guard lock(mu_);
  if (closed_) return Error("peer connection: closed");
  if (transceivers_.size() >= kMaxTransceivers) return Error("peer connection: too many transceivers");
  const MediaKind kind = track->Kind();
  auto t = std::make_shared<RtpTransceiver>(kind, init.direction,
                                            std::make_shared<RtpSender>(RandomU32(), std::move(track)));
  t->engine_ = &api_->media();
  transceivers_.push_back(t);
  return t;
}

Result<std::shared_ptr<RtpSender>> PeerConnection::AddTrack(std::shared_ptr<TrackLocal> track) {
  auto t = AddTransceiverFromTrack(std::move(track));
  if (!t.ok()) return t.error();
  return (*t)->Sender();
}

std::vector<std::shared_ptr<RtpTransceiver>> PeerConnection::GetTransceivers() const {
  std::lock_guard lock(mu_);
  return transceivers_;
}

Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(std::string label,
                                                                      ChannelOptions options) {
  if (label.size() > 1024) return Error("data channel: label too long");
  if (options.max_retransmits && options.max_packet_life_ms) {
    return Error("data channel: both retransmits and packet life given");
  }
  std::shared_ptr<DataChannel> ch(new DataChannel(weak_from_this(), std::move(label), std::move(options)));
  std::shared_ptr<IceTransport> t;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("peer connection: closed");
    if (channels_.size() >= kMaxDataChannels) return Error("peer connection: too many data channels");
    channels_.push_back(ch);
    want_data_ = true;
    t = transport_;
  }
  // Opened at once when the association is up already.
  if (t) {
    t->Post([w = weak_from_this()] {
      if (auto pc = w.lock()) pc->OpenPendingChannels();
    });
  }
  return ch;
}

// ---- descriptions ----

Status PeerConnection::EnsureTransport(bool controlling) {
  if (transport_) return {};
  auto t = IceTransport::Create(api_->settings().ice(), config_.ice_servers, controlling);
  if (!t) return Error("peer connection: no ICE transport");
  transport_ = t;
  std::weak_ptr<PeerConnection> w = weak_from_this();
  t->OnReceive([w](std::span<const uint8_t> p) {
    if (auto pc = w.lock()) pc->HandlePacket(p);
  });
  t->OnStateChange([w](TransportState s) {
    if (auto pc = w.lock()) pc->HandleIceState(s);
  });
  t->OnSelectedPair([w](const CandidatePair& pair) {
    auto pc = w.lock();
    if (!pc) return;
    std::function<void(const CandidatePair&)> fn;
    {
      std::lock_guard lock(pc->mu_);
      fn = pc->on_pair_;
    }
    if (fn) fn(pair);
  });
  t->OnLocalCandidate([w](const std::optional<Candidate>& c) {
    auto pc = w.lock();
    if (!pc) return;
    std::function<void(const std::optional<Candidate>&)> fn;
    std::vector<std::function<void()>> done;
    {
      std::lock_guard lock(pc->mu_);
      if (c) {
        if (pc->local_candidates_.size() < kMaxSdpCandidates) pc->local_candidates_.push_back(c->Line());
      } else {
        pc->gathering_complete_ = true;
        done.swap(pc->gathering_waiters_);
      }
      fn = pc->on_candidate_;
    }
    if (fn) fn(c);
    for (auto& d : done) d();
  });
  media_->timer = t->NewTimer();
  return {};
}

std::vector<CodecParameters> PeerConnection::CodecsOf(const RtpTransceiver& t) const {
  std::lock_guard lock(t.mu_);
  return t.preferences_.empty() ? api_->media().Codecs(t.kind_) : t.preferences_;
}

LocalMedia PeerConnection::LocalMediaOf(const RtpTransceiver& t, Direction direction,
                                        const std::vector<CodecParameters>& codecs) const {
  LocalMedia m;
  m.kind = MediaKindName(t.kind_);
  std::shared_ptr<RtpSender> sender;
  {
    std::lock_guard lock(t.mu_);
    m.mid = t.mid_;
    m.rejected = t.stopped_;
    sender = t.sender_;
  }
  std::shared_ptr<TrackLocal> track = sender ? sender->Track() : nullptr;
  if (!track || (sender && sender->stopped())) direction = Intersect(direction, Direction::kRecvOnly);
  m.direction = direction;
  m.codecs = codecs;
  if (m.codecs.empty()) m.rejected = true;
  if (track && Sends(direction)) {
    m.ssrc = sender->Ssrc();
    m.msid_stream = track->StreamID().empty() ? "-" : track->StreamID();
    m.msid_track = track->ID();
  }
  return m;
}

std::string PeerConnection::LocalText() const {
  LocalSdp d = *local_;
  d.candidates = local_candidates_;
  d.end_of_candidates = gathering_complete_;
  return WriteDescription(d);
}

Result<SessionDescriptionText> PeerConnection::CreateOffer() {
  std::lock_guard lock(mu_);
  if (closed_) return Error("peer connection: closed");
  if (pending_remote_) return Error("peer connection: an offer from the remote waits for its answer");
  if (auto s = EnsureTransport(true); !s.ok()) return s.error();
  LocalSdp d;
  d.session_id = session_id_;
  d.session_version = ++version_;
  const auto creds = transport_->LocalCredentials();
  d.ice_ufrag = creds.ufrag;
  d.ice_pwd = creds.pwd;
  auto cert = Certificate::Process();
  if (!cert.ok()) return cert.error();
  d.fingerprint = (*cert)->fingerprint();
  d.setup = "actpass";
  d.cname = cname_;
  for (auto& t : transceivers_) {
    {
      std::lock_guard tl(t->mu_);
      if (t->mid_.empty()) {
        // A mid no other transceiver has.
        for (;;) {
          std::string mid = std::to_string(next_mid_++);
          bool taken = mid == data_mid_ || std::any_of(transceivers_.begin(), transceivers_.end(),
                                                      [&](const auto& o) {
                                                        return o != t && o->mid_ == mid;
                                                      });
          if (!taken) {
            t->mid_ = mid;
            break;
          }
        }
      }
    }
    d.medias.push_back(LocalMediaOf(*t, t->GetDirection(), CodecsOf(*t)));
  }
  if (want_data_) {
    if (data_mid_.empty()) {
      for (;;) {
        std::string mid = std::to_string(next_mid_++);
        if (std::none_of(transceivers_.begin(), transceivers_.end(),
                         [&](const auto& o) { return o->Mid() == mid; })) {
          data_mid_ = mid;
          break;
        }
      }
    }
    LocalMedia app;
    app.kind = "application";
    app.mid = data_mid_;
    d.medias.push_back(app);
  }
  if (d.medias.empty()) return Error("peer connection: nothing to offer");
  std::string text = WriteDescription(d);
  created_ = std::move(d);
  created_text_ = text;
  created_type_ = SdpType::kOffer;
  return SessionDescriptionText{SdpType::kOffer, std::move(text)};
}

Result<SessionDescriptionText> PeerConnection::CreateAnswer() {
  std::lock_guard lock(mu_);
  if (closed_) return Error("peer connection: closed");
  if (!pending_remote_ || !remote_) return Error("peer connection: no remote offer to answer");
  const RemoteSdp& r = *remote_;
  LocalSdp d;
  d.session_id = session_id_;
  d.session_version = ++version_;
  const auto creds = transport_->LocalCredentials();
  d.ice_ufrag = creds.ufrag;
  d.ice_pwd = creds.pwd;
  auto cert = Certificate::Process();
  if (!cert.ok()) return cert.error();
  d.fingerprint = (*cert)->fingerprint();
  d.setup = r.setup == "active" ? "passive" : "active";
  d.cname = cname_;
  for (const auto& m : r.medias) {
    LocalMedia lm;
    lm.kind = m.kind;
    lm.mid = m.mid;
    if (m.kind == "application") {
      lm.rejected = m.rejected;
      d.medias.push_back(lm);
      continue;
    }
    std::shared_ptr<RtpTransceiver> t;
    for (const auto& x : transceivers_) {
      if (!m.mid.empty() && x->Mid() == m.mid) t = x;
    }
    if (!t || m.rejected) {
      lm.rejected = true;
      lm.rejected_formats = m.formats;
      if (lm.kind != "audio" && lm.kind != "video") lm.kind = m.kind;
      d.medias.push_back(lm);
      continue;
    }
    auto codecs = NegotiateCodecs(CodecsOf(*t), m.codecs);
    lm = LocalMediaOf(*t, Intersect(t->GetDirection(), Reverse(m.direction)), codecs);
    lm.rejected_formats = m.formats;
    d.medias.push_back(lm);
  }
  std::string text = WriteDescription(d);
  created_ = std::move(d);
  created_text_ = text;
  created_type_ = SdpType::kAnswer;
  return SessionDescriptionText{SdpType::kAnswer, std::move(text)};
}

Status PeerConnection::SetLocalDescription(const SessionDescriptionText& d) {
  bool gather = false;
  bool complete = false;
  std::shared_ptr<IceTransport> t;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("peer connection: closed");
    if (!created_ || d.type != created_type_ || (!d.sdp.empty() && d.sdp != created_text_)) {
      return Error("peer connection: not the description this side created");
    }
    if (d.type == SdpType::kOffer) {
      if (pending_remote_) return Error("peer connection: an offer from the remote waits for its answer");
      pending_local_ = SdpType::kOffer;
    } else {
      if (!pending_remote_ || !remote_) return Error("peer connection: no remote offer to answer");
      pending_remote_.reset();
      complete = true;
      const auto& medias = created_->medias;
      for (size_t i = 0; i < medias.size() && i < remote_->medias.size(); ++i) {
        const LocalMedia& lm = medias[i];
        if (lm.kind == "application") {
          if (!lm.rejected) {
            want_data_ = true;
            data_mid_ = lm.mid;
            remote_sctp_port_ = remote_->medias[i].sctp_port.value_or(5000);
          }
          continue;
        }
        for (auto& tr : transceivers_) {
          std::lock_guard tl(tr->mu_);
          if (tr->mid_ != lm.mid) continue;
          tr->mid_negotiated_ = true;
          tr->current_ = lm.rejected ? Direction::kInactive : lm.direction;
          tr->negotiated_ = lm.rejected ? std::vector<CodecParameters>{} : lm.codecs;
        }
      }
      dtls_client_ = created_->setup == "active";
      remote_fingerprint_ = remote_->fingerprint;
      negotiated_ = true;
    }
    local_ = *created_;
    local_type_ = d.type;
    if (!gathering_started_) {
      gathering_started_ = true;
      gather = true;
    }
    t = transport_;
  }
  if (gather && t) t->Gather();
  if (complete) Negotiated();
  return {};
}

Status PeerConnection::SetRemoteDescription(const SessionDescriptionText& d) {
  auto parsed = ReadDescription(d.sdp);
  if (!parsed.ok()) return parsed.error();
  bool complete = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("peer connection: closed");
    if (remote_credentials_set_ && remote_ && remote_->ice_ufrag != parsed->ice_ufrag) {
      return Error("peer connection: ICE restart is not supported");
    }
    if (d.type == SdpType::kOffer) {
      if (pending_local_) return Error("peer connection: a local offer waits for its answer");
      if (auto s = EnsureTransport(false); !s.ok()) return s;
      std::vector<std::shared_ptr<RtpTransceiver>> used;
      for (const auto& m : parsed->medias) {
        if (m.kind == "application") {
          if (!m.rejected) {
            want_data_ = true;
            data_mid_ = m.mid;
            remote_sctp_port_ = m.sctp_port.value_or(5000);
          }
          continue;
        }
        auto kind = MediaKindFromName(m.kind);
        if (!kind || m.mid.empty()) continue;
        std::shared_ptr<RtpTransceiver> t;
        for (const auto& x : transceivers_) {
          if (x->Mid() == m.mid) t = x;
        }
        if (!t) {
          for (const auto& x : transceivers_) {
            if (x->Kind() == *kind && x->Mid().empty() && !x->Stopped() &&
                std::find(used.begin(), used.end(), x) == used.end()) {
              t = x;
              break;
            }
          }
        }
        if (!t && !m.rejected) {
          if (transceivers_.size() >= kMaxTransceivers) continue;
          t = std::make_shared<RtpTransceiver>(*kind, Direction::kRecvOnly,
                                               std::make_shared<RtpSender>(RandomU32(), nullptr));
          t->engine_ = &api_->media();
          transceivers_.push_back(t);
        }
        if (!t) continue;
        used.push_back(t);
        std::lock_guard tl(t->mu_);
        t->mid_ = m.mid;
      }
      pending_remote_ = SdpType::kOffer;
    } else {
      if (!pending_local_ || !local_) return Error("peer connection: no local offer for this answer");
      const auto& ours = local_->medias;
      if (parsed->medias.size() != ours.size()) {
        return Error("peer connection: the answer's sections do not match the offer");
      }
      if (parsed->setup != "active" && parsed->setup != "passive") {
        return Error("peer connection: the answer's setup must be active or passive");
      }
      for (size_t i = 0; i < ours.size(); ++i) {
        const MediaSection& m = parsed->medias[i];
        if (!m.mid.empty() && m.mid != ours[i].mid) {
          return Error("peer connection: the answer's sections do not match the offer");
        }
      }
      for (size_t i = 0; i < ours.size(); ++i) {
        const MediaSection& m = parsed->medias[i];
        const LocalMedia& lm = ours[i];
        if (lm.kind == "application") {
          if (m.rejected) {
            want_data_ = false;
          } else {
            remote_sctp_port_ = m.sctp_port.value_or(5000);
          }
          continue;
        }
        for (auto& t : transceivers_) {
          std::lock_guard tl(t->mu_);
          if (t->mid_ != lm.mid) continue;
          t->mid_negotiated_ = true;
          if (m.rejected || lm.rejected) {
            t->current_ = Direction::kInactive;
            t->negotiated_.clear();
          } else {
            t->current_ = Intersect(lm.direction, Reverse(m.direction));
            t->negotiated_ = NegotiateCodecs(lm.codecs, m.codecs);
          }
        }
      }
      dtls_client_ = parsed->setup == "passive";
      pending_local_.reset();
      complete = true;
      negotiated_ = true;
      remote_fingerprint_ = parsed->fingerprint;
    }
    if (!remote_credentials_set_) {
      remote_credentials_set_ = true;
      transport_->SetRemoteCredentials(parsed->ice_ufrag, parsed->ice_pwd);
    }
    remote_ = *parsed;
    remote_text_ = d;
    if (auto s = ApplyRemoteCandidates(*parsed); !s.ok()) return s;
  }
  if (complete) Negotiated();
  return {};
}

Status PeerConnection::ApplyRemoteCandidates(const RemoteSdp& d) {
  for (const auto& line : d.candidates) {
    if (auto c = ParseCandidate(line)) transport_->AddRemoteCandidate(*c);
  }
  if (d.end_of_candidates) transport_->EndOfRemoteCandidates();
  return {};
}

std::optional<SessionDescriptionText> PeerConnection::LocalDescription() const {
  std::lock_guard lock(mu_);
  if (!local_) return std::nullopt;
  return SessionDescriptionText{local_type_, LocalText()};
}

std::optional<SessionDescriptionText> PeerConnection::RemoteDescription() const {
  std::lock_guard lock(mu_);
  return remote_text_;
}

void PeerConnection::OnGatheringComplete(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!gathering_complete_) {
      gathering_waiters_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

Status PeerConnection::AddIceCandidate(std::string_view line) {
  std::shared_ptr<IceTransport> t;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("peer connection: closed");
    if (!remote_) return Error("peer connection: no remote description");
    t = transport_;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  if (line.empty() || line == "a=end-of-candidates" || line == "end-of-candidates") {
    t->EndOfRemoteCandidates();
    return {};
  }
  auto c = ParseCandidate(line);
  if (!c) return Error("peer connection: not a candidate line");
  t->AddRemoteCandidate(*c);
  return {};
}

// ---- callbacks ----

void PeerConnection::OnIceCandidate(std::function<void(const std::optional<Candidate>&)> fn) {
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
      std::lock_guard tl(tr->mu_);
      if (tr->stopped_ || !tr->current_ || !Sends(*tr->current_) || !tr->sender_) continue;
      auto& s = tr->sender_;
      std::lock_guard sl(s->mu_);
      if (s->stopped_ || !s->track_ || s->bound_) continue;
      TrackBindContext ctx{s->track_->ID(), s->ssrc_, tr->negotiated_,
                           std::make_shared<WriteStream>(weak_from_this())};
      s->bound_ = ctx;
      binds.push_back({s, s->track_, std::move(ctx)});
    }
  }
  for (auto& b : binds) {
    auto codec = b.track->Bind(b.context);
    if (!codec.ok()) {
      std::lock_guard sl(b.sender->mu_);
      b.sender->bound_.reset();
      continue;
    }
    std::lock_guard ml(media_mu_);
    if (media_->interceptors) {
      media_->interceptors->AddLocalStream(b.context.ssrc, codec->clock_rate ? codec->clock_rate : 90000);
    }
  }
  if (t) {
    t->Post([w = weak_from_this()] {
      if (auto pc = w.lock()) pc->StartDtls();
    });
  }
}

// ---- the strand ----

void PeerConnection::HandleIceState(TransportState s) {
  std::function<void(TransportState)> fn;
  {
    std::lock_guard lock(mu_);
    ice_state_ = s;
    fn = on_ice_state_;
  }
  if (fn) fn(s);
  if (s == TransportState::kConnected || s == TransportState::kCompleted) StartDtls();
  UpdateState();
}

void PeerConnection::StartDtls() {
  Media& m = *media_;
  DtlsConfig cfg;
  std::shared_ptr<IceTransport> t;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !negotiated_ || m.dtls) return;
    if (ice_state_ != TransportState::kConnected && ice_state_ != TransportState::kCompleted) return;
    cfg.role = dtls_client_ ? DtlsRole::kClient : DtlsRole::kServer;
    cfg.remote_fingerprint = remote_fingerprint_;
    m.sctp_wanted = want_data_;
    t = transport_;
  }
  cfg.skip_hello_verify = api_->settings().skip_hello_verify();
  std::weak_ptr<PeerConnection> w = weak_from_this();
  DtlsTransport::Callbacks cb;
  cb.send = [t](std::span<const uint8_t> p) { (void)t->Send(p); };
  cb.on_connected = [w, t](const std::optional<SrtpKeys>& keys) {
    t->Post([w, keys] {
      if (auto pc = w.lock()) pc->OnDtlsConnected(keys);
    });
  };
  cb.on_data = [w](std::span<const uint8_t> d) {
    auto pc = w.lock();
    if (pc && pc->media_->sctp) pc->media_->sctp->Feed(d);
  };
  cb.on_state = [w, t](DtlsState s, const Error*) {
    if (s != DtlsState::kFailed && s != DtlsState::kClosed) return;
    t->Post([w, s] {
      auto pc = w.lock();
      if (!pc) return;
      if (s == DtlsState::kFailed) {
        pc->media_->dtls_failed = true;
        pc->UpdateState();
      } else {
        (void)pc->Close();
      }
    });
  };
  auto dtls = DtlsTransport::Create(std::move(cfg), std::move(cb));
  if (!dtls.ok()) {
    m.dtls_failed = true;
    UpdateState();
    return;
  }
  m.dtls = std::move(*dtls);
  const auto now = SteadyClock::now();
  m.dtls->Start(now);
  for (const auto& p : m.early_dtls) m.dtls->Feed(p, now);
  m.early_dtls.clear();
  UpdateState();
  ScheduleTimer();
}

void PeerConnection::OnDtlsConnected(const std::optional<SrtpKeys>& keys) {
  Media& m = *media_;
  if (m.dtls_connected || !m.dtls) return;
  if (keys) {
    auto srtp = SrtpSession::Create(*keys);
    if (!srtp.ok()) {
      m.dtls_failed = true;
      UpdateState();
      return;
    }
    std::lock_guard ml(media_mu_);
    m.srtp = std::move(*srtp);
  }
  m.dtls_connected = true;
  StartSctp();
  UpdateState();
  ScheduleTimer();
}

void PeerConnection::StartSctp() {
  Media& m = *media_;
  if (!m.sctp_wanted || m.sctp || !m.dtls_connected) return;
  SctpAssociation::Config cfg;
  {
    std::lock_guard lock(mu_);
    cfg.dtls_client = dtls_client_;
    cfg.remote_port = remote_sctp_port_;
  }
  std::weak_ptr<PeerConnection> w = weak_from_this();
  std::shared_ptr<IceTransport> t = transport_;
  SctpAssociation::Callbacks cb;
  cb.send = [w](std::span<const uint8_t> p) {
    auto pc = w.lock();
    if (pc && pc->media_->dtls) (void)pc->media_->dtls->Send(p);
  };
  cb.on_connected = [w] {
    if (auto pc = w.lock()) pc->OpenPendingChannels();
  };
  cb.on_channel = [w](const DataChannelInfo& info) {
    auto pc = w.lock();
    if (!pc) return;
    ChannelOptions o;
    o.ordered = info.ordered;
    o.protocol = info.protocol;
    std::shared_ptr<DataChannel> ch(new DataChannel(w, info.label, o));
    std::function<void(std::shared_ptr<DataChannel>)> fn;
    bool full = false;
    {
      std::lock_guard lock(pc->mu_);
      full = pc->channels_.size() >= kMaxDataChannels;
      if (!full) pc->channels_.push_back(ch);
      fn = pc->on_data_channel_;
    }
    if (full) {
      pc->media_->sctp->CloseChannel(info.stream);
      return;
    }
    pc->media_->streams[info.stream] = ch;
    {
      std::lock_guard cl(ch->mu_);
      ch->stream_ = info.stream;
    }
    if (fn) fn(ch);
    ch->SetOpen(info.stream);
  };
  cb.on_channel_open = [w](uint16_t stream) {
    auto pc = w.lock();
    if (!pc) return;
    auto it = pc->media_->streams.find(stream);
    if (it != pc->media_->streams.end()) it->second->SetOpen(stream);
  };
  cb.on_message = [w](uint16_t stream, std::span<const uint8_t> data, bool binary) {
    auto pc = w.lock();
    if (!pc) return;
    auto it = pc->media_->streams.find(stream);
    if (it != pc->media_->streams.end()) it->second->Deliver(data, binary);
  };
  cb.on_channel_closed = [w](uint16_t stream) {
    auto pc = w.lock();
    if (!pc) return;
    auto it = pc->media_->streams.find(stream);
    if (it == pc->media_->streams.end()) return;
    auto ch = it->second;
    pc->media_->streams.erase(it);
    {
      std::lock_guard lock(pc->mu_);
      std::erase(pc->channels_, ch);
    }
    ch->SetClosed();
  };
  cb.on_failed = [w](const Error&) {
    auto pc = w.lock();
    if (!pc) return;
    auto streams = std::move(pc->media_->streams);
    for (auto& [id, ch] : streams) ch->SetClosed();
  };
  cb.on_pending = [w, t] {
    t->Post([w] {
      auto pc = w.lock();
      if (pc && pc->media_->sctp) pc->media_->sctp->Flush();
    });
  };
  auto a = SctpAssociation::Create(cfg, std::move(cb));
  if (!a.ok()) return;
  m.sctp = std::move(*a);
  (void)m.sctp->Start();
  OpenPendingChannels();
}

void PeerConnection::OpenPendingChannels() {
  Media& m = *media_;
  if (!m.sctp) return;
  std::vector<std::shared_ptr<DataChannel>> pending;
  {
    std::lock_guard lock(mu_);
    for (const auto& ch : channels_) {
      if (!ch->Id() && ch->State() == DataChannelState::kConnecting) pending.push_back(ch);
    }
  }
  for (auto& ch : pending) {
    auto stream = m.sctp->OpenChannel(ch->Label(), ch->options_);
    if (!stream.ok()) {
      ch->SetClosed();
      continue;
    }
    {
      std::lock_guard cl(ch->mu_);
      ch->stream_ = *stream;
    }
    m.streams[*stream] = ch;
  }
}

void PeerConnection::SendChannelMessage(std::shared_ptr<DataChannel> ch, std::vector<uint8_t> data,
                                        bool binary) {
  std::shared_ptr<IceTransport> t;
  {
    std::lock_guard lock(mu_);
    t = transport_;
  }
  if (!t) return;
  t->Post([w = weak_from_this(), ch = std::move(ch), data = std::move(data), binary] {
    ch->buffered_ -= data.size();
    auto pc = w.lock();
    if (!pc || !pc->media_->sctp) return;
    if (auto id = ch->Id()) (void)pc->media_->sctp->SendMessage(*id, data, binary);
  });
}

void PeerConnection::CloseChannel(std::shared_ptr<DataChannel> ch) {
  std::shared_ptr<IceTransport> t;
  {
    std::lock_guard lock(mu_);
    t = transport_;
  }
  if (!t) {
    ch->SetClosed();
    return;
  }
  t->Post([w = weak_from_this(), ch = std::move(ch)] {
    auto pc = w.lock();
    auto id = ch->Id();
    if (!pc || !pc->media_->sctp || !id) {
      ch->SetClosed();
      return;
    }
    pc->media_->sctp->CloseChannel(*id);
  });
}

void PeerConnection::HandlePacket(std::span<const uint8_t> p) {
  Media& m = *media_;
  switch (Classify(p)) {
    case PacketKind::kDtls:
      if (m.dtls) {
        m.dtls->Feed(p, SteadyClock::now());
        ScheduleTimer();
      } else if (m.early_dtls.size() < 8 && p.size() <= DtlsTransport::kMaxDatagram) {
        m.early_dtls.emplace_back(p.begin(), p.end());
      }
      break;
    case PacketKind::kRtp: HandleRtp(p); break;
    case PacketKind::kRtcp: HandleRtcp(p); break;
    default: break;
  }
}

void PeerConnection::HandleRtp(std::span<const uint8_t> p) {
  Media& m = *media_;
  if (p.size() > rtp::kMaxPacketSize) return;
  std::array<uint8_t, rtp::kMaxPacketSize> buf;
  std::copy(p.begin(), p.end(), buf.begin());
  rtp::Header header;
  size_t n = 0;
  {
    std::lock_guard ml(media_mu_);
    if (!m.srtp) return;
    auto plain = m.srtp->UnprotectRtp({buf.data(), p.size()});
    if (!plain.ok()) return;
    n = *plain;
    auto parsed = rtp::Parse({buf.data(), n});
    if (!parsed.ok()) return;
    header = parsed->header;
    if (m.interceptors) m.interceptors->OnReceiveRtp(header, SteadyClock::now());
  }
  const std::span<const uint8_t> plain(buf.data(), n);
  if (auto it = m.tracks.find(header.ssrc); it != m.tracks.end()) {
    it->second->Push(plain);
    return;
  }
  if (m.tracks.size() >= kMaxRemoteTracks) return;
  // A new source: the receiving transceiver whose section names it, or else the first one
  // still without a track whose codecs have its payload type.
  std::shared_ptr<RtpTransceiver> chosen;
  std::optional<CodecParameters> codec;
  std::string track_id, stream_id;
  std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<RtpReceiver>)> fn;
  {
    std::lock_guard lock(mu_);
    if (!remote_) return;
    for (int pass = 0; pass < 2 && !chosen; ++pass) {
      for (const auto& tr : transceivers_) {
        std::lock_guard tl(tr->mu_);
        if (tr->stopped_ || !tr->current_ || !Receives(*tr->current_)) continue;
        if (tr->receiver_->Track()) continue;
        const MediaSection* section = nullptr;
        for (const auto& s : remote_->medias) {
          if (s.mid == tr->mid_) section = &s;
        }
        if (section == nullptr) continue;
        const bool named = std::find(section->ssrcs.begin(), section->ssrcs.end(), header.ssrc) !=
                           section->ssrcs.end();
        if (pass == 0 && !named) continue;
        if (pass == 1 && !section->ssrcs.empty()) continue;
        for (const auto& c : tr->negotiated_) {
          if (c.payload_type == header.payload_type) codec = c;
        }
        if (!codec) continue;
        chosen = tr;
        track_id = section->msid_track;
        stream_id = section->msid_stream;
        break;
      }
    }
    fn = on_track_;
  }
  if (!chosen) return;
  auto rt = std::make_shared<RemoteTrack>(chosen->Kind(), header.ssrc, *codec, track_id, stream_id);
  {
    std::lock_guard rl(chosen->receiver_->mu_);
    chosen->receiver_->track_ = rt;
  }
  m.tracks[header.ssrc] = rt;
  {
    std::lock_guard ml(media_mu_);
    if (m.interceptors) m.interceptors->AddRemoteStream(header.ssrc, codec->clock_rate);
  }
  if (fn) fn(rt, chosen->receiver_);
  rt->Push(plain);
}

void PeerConnection::HandleRtcp(std::span<const uint8_t> p) {
  Media& m = *media_;
  if (p.size() > rtcp::kMaxCompoundSize + 64) return;
  std::array<uint8_t, rtcp::kMaxCompoundSize + 64> buf;
  std::copy(p.begin(), p.end(), buf.begin());
  std::vector<std::vector<uint8_t>> resend;
  Result<std::vector<rtcp::Packet>> packets = Error("none");
  {
    std::lock_guard ml(media_mu_);
    if (!m.srtp) return;
    auto n = m.srtp->UnprotectRtcp({buf.data(), p.size()});
    if (!n.ok()) return;
    packets = rtcp::Parse({buf.data(), *n});
    if (!packets.ok()) return;
    if (m.interceptors) {
      resend = m.interceptors->OnReceiveRtcp(*packets, SteadyClock::now());
      for (auto& r : resend) {
        if (!m.srtp->ProtectRtp(r).ok()) r.clear();
      }
    }
  }
  for (const auto& r : resend) {
    if (!r.empty()) (void)transport_->Send(r);
  }
  std::function<void(std::span<const rtcp::Packet>)> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_rtcp_;
  }
  if (fn) fn(*packets);
}

Status PeerConnection::SendRtp(std::vector<uint8_t> packet) {
  Media& m = *media_;
  {
    std::lock_guard ml(media_mu_);
    if (!m.srtp) return {};  // not connected yet: dropped
    if (m.interceptors) m.interceptors->OnSendRtp(packet, SteadyClock::now());
    if (auto s = m.srtp->ProtectRtp(packet); !s.ok()) return s;
  }
  return transport_->Send(packet);
}

Status PeerConnection::WriteRtcp(std::span<const rtcp::Packet> packets) {
  auto bytes = rtcp::Marshal(packets);
  if (!bytes.ok()) return bytes.error();
  Media& m = *media_;
  {
    std::lock_guard ml(media_mu_);
    if (!m.srtp) return Error("peer connection: not connected");
    if (auto s = m.srtp->ProtectRtcp(*bytes); !s.ok()) return s;
  }
  return transport_->Send(*bytes);
}

void PeerConnection::ScheduleTimer() {
  Media& m = *media_;
  if (!m.timer) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  const auto now = SteadyClock::now();
  auto next = now + std::chrono::seconds(1);
  if (m.dtls) {
    if (auto t = m.dtls->NextTimeout(now)) next = std::min(next, *t);
  }
  {
    std::lock_guard ml(media_mu_);
    if (m.srtp && m.interceptors) next = std::min(next, m.interceptors->NextTick());
  }
  if (m.sctp) next = std::min(next, now + SctpAssociation::kTimerInterval);
  auto delay = std::chrono::ceil<std::chrono::milliseconds>(next - now);
  if (delay.count() < 1) delay = std::chrono::milliseconds(1);
  m.timer->Set(delay, [w = weak_from_this()] {
    if (auto pc = w.lock()) pc->OnTimer();
  });
}

void PeerConnection::OnTimer() {
  Media& m = *media_;
  const auto now = SteadyClock::now();
  if (m.dtls) {
    if (auto t = m.dtls->NextTimeout(now); t && *t <= now) m.dtls->HandleTimeout(now);
  }
  std::vector<std::vector<uint8_t>> rtcp_out;
  {
    std::lock_guard ml(media_mu_);
    if (m.srtp && m.interceptors && m.interceptors->NextTick() <= now) {
      rtcp_out = m.interceptors->Tick(now);
      for (auto& r : rtcp_out) {
        if (!m.srtp->ProtectRtcp(r).ok()) r.clear();
      }
    }
  }
  for (const auto& r : rtcp_out) {
    if (!r.empty()) (void)transport_->Send(r);
  }
  if (m.sctp) {
    TickSctp(now);
    m.sctp->Flush();
  }
  ScheduleTimer();
}

void PeerConnection::UpdateState() {
  PeerConnectionState s;
  std::function<void(PeerConnectionState)> fn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const Media& m = *media_;
    const bool ice_up = ice_state_ == TransportState::kConnected || ice_state_ == TransportState::kCompleted;
    if (ice_state_ == TransportState::kFailed || m.dtls_failed) {
      s = PeerConnectionState::kFailed;
    } else if (ice_state_ == TransportState::kDisconnected) {
      s = PeerConnectionState::kDisconnected;
    } else if (ice_up && m.dtls_connected) {
      s = PeerConnectionState::kConnected;
    } else if (ice_state_ == TransportState::kChecking || ice_up) {
      s = PeerConnectionState::kConnecting;
    } else {
      s = PeerConnectionState::kNew;
    }
    if (s == state_) return;
    state_ = s;
    fn = on_state_;
  }
  if (fn) fn(s);
}

Status PeerConnection::Close() {
  std::shared_ptr<IceTransport> t;
  std::vector<std::shared_ptr<RtpTransceiver>> transceivers;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::function<void(PeerConnectionState)> fn;
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    state_ = PeerConnectionState::kClosed;
    fn = on_state_;
    t = transport_;
    transceivers = transceivers_;
    channels = channels_;
  }
  for (auto& tr : transceivers) {
    if (auto s = tr->Sender()) (void)s->Stop();
    if (auto rt = tr->Receiver()->Track()) rt->Close();
  }
  if (t) {
    t->Post([w = weak_from_this(), channels] {
      auto pc = w.lock();
      if (pc) {
        Media& m = *pc->media_;
        if (m.timer) m.timer->Cancel();
        if (m.dtls) m.dtls->Close();
        m.sctp.reset();
        for (auto& [ssrc, rt] : m.tracks) rt->Close();
        m.streams.clear();
        std::lock_guard ml(pc->media_mu_);
        m.srtp.reset();
      }
      for (auto& ch : channels) ch->SetClosed();
    });
    t->Close();
  } else {
    for (auto& ch : channels) ch->SetClosed();
  }
  if (fn) fn(PeerConnectionState::kClosed);
  return {};
}

}  // namespace vidaro::rtc
