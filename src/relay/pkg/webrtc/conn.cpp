// The connection of the media model around one peer connection, and its offer and answer steps.
#include "relay/pkg/webrtc/conn.h"

#include <algorithm>
#include <future>

#include "relay/core/id.h"
#include "relay/core/net.h"
#include "relay/core/node.h"
#include "relay/core/sdp.h"
#include "relay/pkg/h264/h264.h"
#include "relay/pkg/h264/rtp.h"
#include "relay/pkg/h265/h265.h"
#include "relay/pkg/h265/rtp.h"
#include "relay/pkg/pcm/pcm.h"
#include "relay/pkg/rtc/pc/description.h"
#include "relay/pkg/rtc/send_batch.h"
#include "relay/pkg/webrtc/medias.h"
#include "relay/pkg/webrtc/shared_chain.h"
#include "relay/pkg/webrtc/track.h"

namespace vidaro::webrtc {
namespace {

// Presents one peer connection as a connection of the media model: its callbacks become events,
// receivers and state changes, and medias become transceivers. The offering side calls CreateOffer
// or CreateCompleteOffer, then SetAnswer; the answering side calls SetOffer, attaches its tracks,
// then GetAnswer or GetCompleteAnswer. Incoming packets go from the remote track to a core
// receiver, outgoing ones from a receiver through a sender's handler to a Track. conn_mu_ guards
// the media list and closed_mu_ the closing state, and the peer connection's callbacks hold the
// connection weakly.
constexpr size_t kMaxReceived = 1472;  // one datagram's RTP, nothing longer is read
constexpr uint16_t kVideoPacketSize = 1200;
constexpr auto kPictureLossPeriod = std::chrono::milliseconds(2000);

// Closes the peer connection when the media model closes its transport.
class PeerCloser : public core::Closer {
 public:
  // The pointer is weak, so a closer that outlives the peer connection does not keep it alive;
  // closing it then succeeds and does nothing.
  explicit PeerCloser(std::weak_ptr<rtc::PeerConnection> pc) : pc_(std::move(pc)) {}
  Status Close() override {
    if (auto pc = pc_.lock()) return pc->Close();
    return {};
  }

 private:
  std::weak_ptr<rtc::PeerConnection> pc_;
};

bool IsProducerMode(uint8_t m) {
  return m == uint8_t(core::Mode::kActiveProducer) || m == uint8_t(core::Mode::kPassiveProducer);
}
// GetTrack and AddTrack refuse a connection in any mode that fails this test.
bool HasTrackMode(uint8_t m) {
  return IsProducerMode(m) || m == uint8_t(core::Mode::kPassiveConsumer);
}

std::optional<rtc::MediaKind> KindOf(const std::string& kind) {
  return rtc::MediaKindFromName(kind);
}

// Names are compared exactly, case included. An empty result means there is no MIME type: GetTrack
// turns it into an error, and SendOnly leaves the transceiver as it is.
std::string MimeOf(const std::string& name) {
  static const std::pair<const char*, const char*> kMimes[] = {
      {"AV1", "video/AV1"},   {"VP8", "video/VP8"},   {"VP9", "video/VP9"},
      {"OPUS", "audio/opus"}, {"G722", "audio/G722"}, {"PCMA", "audio/PCMA"},
      {"PCMU", "audio/PCMU"}, {"H264", "video/H264"}, {"H265", "video/H265"}};
  for (const auto& [n, m] : kMimes) {
    if (name == n) return m;
  }
  return "";
}

// An answer made after this names only the codec the transceiver sends, so that the remote
// (another relay above all, whose stream binds its consumers to the answered list at once)
// does not take an offered codec that never comes for the one that does. A codec the engine
// does not know by its exact parameters is narrowed by name, rate and channels alone.
void SendOnly(rtc::RtpTransceiver& t, const core::Codec& codec) {
  rtc::CodecParameters p;
  p.mime_type = MimeOf(codec.Name);
  if (p.mime_type.empty()) return;
  p.clock_rate = codec.ClockRate;
  p.channels = codec.Channels;
  p.fmtp = codec.FmtpLine;
  if (!t.SetCodecPreferences({p}).ok() && !p.fmtp.empty()) {
    p.fmtp.clear();
    (void)t.SetCodecPreferences({p});
  }
}

// An IPv6 address needs brackets, or its last group could not be told from the port that follows.
std::string Bracketed(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

Conn::Conn(std::shared_ptr<rtc::PeerConnection> pc) : pc_(std::move(pc)) {
  FormatName = "webrtc";
  Transport = std::make_shared<PeerCloser>(pc_);
}

Conn::~Conn() = default;

std::shared_ptr<Conn> Conn::New(std::shared_ptr<rtc::PeerConnection> pc) {
  auto c = std::shared_ptr<Conn>(new Conn(std::move(pc)));
  // Done here and not in the constructor, because weak_from_this gives an empty pointer until a
  // shared_ptr owns the object.
  c->Install();
  return c;
}

void Conn::Install() {
  std::weak_ptr<Conn> weak = weak_from_this();
  pc_->OnIceCandidate([weak](const std::optional<rtc::Candidate>& c) {
    // An empty candidate marks the end of gathering and is not passed on as an event.
    if (!c) return;
    if (auto self = weak.lock()) self->Fire(*c);
  });
  pc_->OnDataChannel([weak](std::shared_ptr<rtc::DataChannel> ch) {
    if (auto self = weak.lock()) self->Fire(ch);
  });
  pc_->OnSelectedCandidatePairChange([weak](const rtc::CandidatePair& pair) {
    if (auto self = weak.lock()) self->OnPair(pair);
  });
  pc_->OnTrack([weak](std::shared_ptr<rtc::RemoteTrack> t, std::shared_ptr<rtc::RtpReceiver> rx) {
    if (auto self = weak.lock()) self->OnTrack(std::move(t), std::move(rx));
  });
  pc_->OnConnectionStateChange([weak](rtc::PeerConnectionState s) {
    if (auto self = weak.lock()) self->OnState(s);
  });
}

void Conn::Listen(std::function<void(const Event&)> fn) {
  std::lock_guard lock(listen_mu_);
  listeners_.push_back(std::move(fn));
}

void Conn::Fire(const Event& e) {
  std::vector<std::function<void(const Event&)>> copy;
  {
    std::lock_guard lock(listen_mu_);
    copy = listeners_;
  }
  // Called on a copy and without the lock, so a listener may itself call Listen or cause another
  // event. A listener added during an event first hears the next one.
  for (const auto& fn : copy) fn(e);
}

void Conn::OnPair(const rtc::CandidatePair& pair) {
  std::lock_guard lock(conn_mu_);
  // The selected pair can change during a connection. The earlier suffix is cut off first, so a
  // name ending in "+udp" comes to end in "+tcp" and not in "+udp+tcp".
  if (const size_t plus = Protocol.find('+'); plus != std::string::npos && plus > 0) {
    Protocol.resize(plus);
  }
  const auto& r = pair.remote;
  Protocol += r.protocol == rtc::Protocol::kTcp ? "+tcp" : "+udp";
  RemoteAddr =
      Bracketed(r.address) + ":" + std::to_string(r.port) + " " + rtc::CandidateTypeName(r.type);
  if (!r.related_address.empty()) {
    RemoteAddr += " " + Bracketed(r.related_address) + ":" + std::to_string(r.related_port);
  }
}

// Ties a remote track to the listed media and codec it belongs to and feeds its packets to that
// codec's receiver.
void Conn::OnTrack(std::shared_ptr<rtc::RemoteTrack> track, std::shared_ptr<rtc::RtpReceiver> rx) {
  std::string mid;
  // The mid is reached through the transceiver that owns this receiver.
  for (const auto& t : pc_->GetTransceivers()) {
    if (t->Receiver() == rx) {
      mid = t->Mid();
      break;
    }
  }
  core::MediaPtr media;
  core::CodecPtr codec;
  {
    std::lock_guard lock(conn_mu_);
    for (const auto& m : medias) {
      // The mid and direction are checked before the payload type, since two sections may use the
      // same payload type number.
      if (m->ID != mid || m->Direction != core::kDirectionRecvonly) continue;
      for (const auto& c : m->Codecs) {
        if (c->PayloadType == track->PayloadType()) {
          media = m;
          codec = c;
          break;
        }
      }
      if (codec) break;
    }
  }
  if (!codec) return;  // nothing of ours: not read
  auto receiver = GetTrack(media, codec);
  if (!receiver.ok()) return;
  if (IsProducerMode(Mode)) {
    // A new media in the list, not a change of the listed one: consumers read the medias they
    // were given without this lock.
    std::lock_guard lock(conn_mu_);
    // A media that lists one codec already says what arrives and is left in place.
    if (media->Codecs.size() > 1) {
      auto narrowed = std::make_shared<core::Media>(*media);
      narrowed->Codecs = {codec};
      std::replace(medias.begin(), medias.end(), media, core::MediaPtr(narrowed));
    }
  }
  // In the other modes no periodic key frame request is started.
  if (Mode == uint8_t(core::Mode::kPassiveProducer) && track->Kind() == rtc::MediaKind::kVideo) {
    StartPictureLoss(track->Ssrc());
  }
  std::weak_ptr<Conn> weak = weak_from_this();
  std::shared_ptr<core::Receiver> r = *receiver;
  // The handler owns the receiver but not the connection; once the connection is gone, packets are
  // dropped here.
  track->OnPacket([weak, r](std::span<const uint8_t> bytes) {
    auto self = weak.lock();
    if (!self || bytes.size() > kMaxReceived) return;
    // Counted before parsing, so Recv also includes packets that turn out malformed or without
    // payload.
    self->Recv += static_cast<int64_t>(bytes.size());
    auto p = std::make_shared<core::Packet>();
    if (!core::UnmarshalRTP(bytes, *p).ok() || p->Payload.empty()) return;
    r->WriteRTP(p);
  });
}

void Conn::StartPictureLoss(uint32_t ssrc) {
  // Asks the publisher for a key frame every period while the connection lives; the first
  // failed write (the connection has closed) ends it.
  std::weak_ptr<Conn> weak = weak_from_this();
  // The function refers to itself through a weak pointer, because a strong one would form a cycle
  // and never be freed. Its owner is pli_ticks_; Finish clears that list, after which a pending
  // tick finds nothing to lock and stops.
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [weak, ssrc, tick_weak = std::weak_ptr<std::function<void()>>(tick)]() {
    auto self = weak.lock();
    auto next = tick_weak.lock();
    if (!self || !next) return;
    {
      std::lock_guard lock(self->closed_mu_);
      if (self->closed_) return;
    }
    rtc::rtcp::Packet pli = rtc::rtcp::PictureLoss{0, ssrc};
    if (!self->pc_->WriteRtcp(std::span(&pli, 1)).ok()) return;
    core::After(kPictureLossPeriod, *next);
  };
  {
    std::lock_guard lock(closed_mu_);
    pli_ticks_.push_back(tick);  // kept alive as long as the connection
  }
  // The first request goes out after one period of 2 seconds, not at once.
  core::After(kPictureLossPeriod, *tick);
}

// Listeners hear of the state before the connection acts on it. A disconnected state closes the
// connection just as a failed one does, with no wait for it to recover.
void Conn::OnState(rtc::PeerConnectionState s) {
  Fire(s);
  if (s == rtc::PeerConnectionState::kConnected) {
    {
      std::lock_guard lock(closed_mu_);
      // AddTrack reads this flag to start senders that are attached after the connection came up.
      connected_ = true;
    }
    for (const auto& sender : GetSenders()) sender->Start();
  } else if (s == rtc::PeerConnectionState::kDisconnected ||
             s == rtc::PeerConnectionState::kFailed || s == rtc::PeerConnectionState::kClosed) {
    (void)Close();
  }
}

core::Medias Conn::GetMedias() {
  std::lock_guard lock(conn_mu_);
  return WithResampling(medias);
}

// Gives the receiver for a codec the remote sends. A passive consumer also has to tell the
// transceiver which codec it wants; the producer modes go straight to the base class.
Result<std::shared_ptr<core::Receiver>> Conn::GetTrack(const core::MediaPtr& media,
                                                       const core::CodecPtr& codec) {
  if (media->Direction != core::kDirectionRecvonly) {
    return Error("webrtc: track of a media the remote does not send");
  }
  if (Mode == uint8_t(core::Mode::kPassiveConsumer)) {
    {
      std::lock_guard lock(conn_mu_);
      for (const auto& r : receivers_) {
        // Compared by pointer, so the codec must be the object from this connection's media list.
        // A repeated request gets the same receiver and leaves the preferences alone.
        if (r->codec() == codec) return r;
      }
    }
    const std::string mime = MimeOf(codec->Name);
    if (mime.empty()) return Error("webrtc: codec " + codec->PrintName() + " can't be received");
    for (const auto& t : pc_->GetTransceivers()) {
      if (t->Mid() != media->ID) continue;
      // With a single preferred codec the section is narrowed to the one asked for. The fmtp line
      // stays empty, so the request goes by name, rate and channels.
      rtc::CodecParameters p;
      p.mime_type = mime;
      p.clock_rate = codec->ClockRate;
      p.channels = codec->Channels;
      (void)t->SetCodecPreferences({p});
      break;
    }
  }
  if (!HasTrackMode(Mode)) return Error("webrtc: unsupported mode");
  return Connection::GetTrack(media, codec);
}

// Connects a receiver to the track of a media the remote wants, converting packets where the codec
// needs it. The transceiver must exist already, made by CreateOffer or SetOffer with a Track on
// its sender.
Status Conn::AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                      const std::shared_ptr<core::Receiver>& receiver) {
  if (media->Direction != core::kDirectionSendonly) {
    return Error("webrtc: track of a media the remote does not receive");
  }
  for (const auto& s : GetSenders()) {
    if (s->codec() == codec) {
      // A codec that already has a sender is bound to the new receiver and keeps its handler,
      // instead of getting a second sender.
      s->Bind(*receiver);
      return {};
    }
  }
  if (!HasTrackMode(Mode)) return Error("webrtc: unsupported mode");
  std::shared_ptr<Track> track;
  std::shared_ptr<rtc::RtpTransceiver> transceiver;
  for (const auto& t : pc_->GetTransceivers()) {
    if (t->Mid() != media->ID) continue;
    // Stays null when the transceiver has no sender or carries a track of another class, which
    // ends in the error below.
    if (auto s = t->Sender()) track = std::dynamic_pointer_cast<Track>(s->Track());
    transceiver = t;
    break;
  }
  if (!track) return Error("webrtc: can't get track");

  auto sender = core::NewSender(media, codec);
  const uint8_t payload_type = codec->PayloadType;
  std::weak_ptr<Conn> weak = weak_from_this();
  core::HandlerFunc final_step = [weak, track, payload_type](const core::PacketPtr& p) {
    if (auto self = weak.lock()) {
      // Counts the RTP packet as 12 bytes of fixed header, 4 for each CSRC and the payload: with 2
      // CSRCs and 160 payload bytes that is 12 + 8 + 160 = 180.
      self->Send += static_cast<int64_t>(12 + 4 * p->CSRC.size() + p->Payload.size());
    }
    (void)track->WriteRTP(payload_type, *p);  // a failed write loses this packet only
  };
  const core::Codec& source = *receiver->codec();
  core::HandlerFunc handler;
  // The source codec picks the conversion, since it says what the packets hold when they arrive.
  if (source.Name == "PCMA" || source.Name == "PCMU" || source.Name == "PCML" ||
      source.Name == "L16") {
    // Handlers are built from the last step backwards: a packet passes the transcoder, if one is
    // added below, then the repacking, then final_step.
    handler = pcm::RepackG711(false, final_step);
    // A rate of 0 means the format is still open. It is settled in the codec object itself, so the
    // transcoder and SendOnly both see the result: L16 at rate 0 becomes PCMA at 8000.
    if (codec->ClockRate == 0) {
      if (codec->Name == "L16" || codec->Name == "PCML") codec->Name = "PCMA";
      codec->ClockRate = 8000;
      handler = pcm::TranscodeHandler(*codec, source, handler);
    }
  } else if (source.Name == "H264" || source.Name == "H265") {
    // Made once for every connection playing this receiver (see SharedChain).
    const bool h265 = source.Name == "H265";
    // Captures the source codec by value, because the shared chain can be used after this call has
    // returned.
    auto build = [h265, source](core::HandlerFunc out, SharedChain::Holds& holds) {
      core::HandlerFunc h;
      if (h265) {
        h = h265::RTPPay(kVideoPacketSize, std::move(out));
        return source.IsRTP() ? h265::RTPDepay(h) : h265::RepairAVCC(source, h);
      }
      h = h264::RTPPayHolding(kVideoPacketSize, std::move(out), holds);
      // An RTP source is first put back together into frames, any other is repaired as AVCC; both
      // then go to the payloader, which cuts packets for kVideoPacketSize.
      return source.IsRTP() ? h264::RTPDepay(source, h) : h264::RepairAVCC(source, h);
    };
    auto chain = SharedChain::For(*receiver, source.Name, build);
    if (chain) {
      // The chain is shared, but each connection has its own reader and its own last step, and so
      // its own track and byte count. Without a chain the handler stays empty and the call fails
      // below.
      auto reader = std::make_shared<SharedChain::Reader>(std::move(chain));
      handler = [reader, final_step](const core::PacketPtr& p) { reader->Play(p, final_step); };
    }
  } else {
    handler = final_step;
  }
  if (!handler)
    return Error("webrtc: can't convert " + source.PrintName() + " to " + codec->PrintName());
  // Comes after the conversion check, so a codec that cannot be converted leaves the transceiver's
  // preferences untouched. The transceiver is not null here, since the track was found through it.
  SendOnly(*transceiver, *codec);
  // What one source packet makes (a whole frame, repacketised) leaves in one batch.
  sender->Handler = [handler = std::move(handler)](const core::PacketPtr& p) {
    rtc::SendBatch batch;
    handler(p);
  };
  // An active producer starts sending at once. The other modes only bind until the connection is
  // up, and OnState then starts their senders.
  bool start_now = Mode == uint8_t(core::Mode::kActiveProducer);
  {
    std::lock_guard lock(closed_mu_);
    start_now = start_now || connected_;
  }
  if (start_now) {
    sender->HandleRTP(*receiver);
  } else {
    sender->Bind(*receiver);
  }
  AddSender(sender);
  return {};
}

// Blocks the calling thread until Finish has run. The condition is tested before waiting, so a
// connection that is already closed returns immediately.
Status Conn::Start() {
  std::unique_lock lock(closed_mu_);
  closed_cv_.wait(lock, [&] { return closed_; });
  return {};
}

// The waiting form without a blocked thread: Finish calls the function later, or it runs right
// here when the connection has already closed. Either way closed_mu_ is not held during the call.
void Conn::StartAsync(std::function<void(Status)> done) {
  {
    std::lock_guard lock(closed_mu_);
    if (!closed_) {
      done_.push_back(std::move(done));
      return;
    }
  }
  done(Status{});
}

// Only the first call has an effect, so each waiting function runs once. The functions are taken
// out under the lock and run after it is released, because one that calls Close or StartAsync
// would otherwise deadlock on closed_mu_.
void Conn::Finish() {
  std::vector<std::function<void(Status)>> done;
  {
    std::lock_guard lock(closed_mu_);
    if (closed_) return;
    closed_ = true;
    done.swap(done_);
    pli_ticks_.clear();
  }
  closed_cv_.notify_all();
  for (auto& fn : done) fn(Status{});
}

// Waiters are released before the peer connection closes. closing_ is separate from closed_
// because Finish has already set closed_ by the time this method must know whether the peer
// connection was told to close.
Status Conn::Close() {
  Finish();
  {
    std::lock_guard lock(closed_mu_);
    if (closing_) return {};  // the peer connection's own "closed" comes back here
    // Set before the call below, whose state change can lead through OnState back into this
    // method.
    closing_ = true;
  }
  return pc_->Close();
}

Status Conn::Stop() {
  Finish();
  {
    std::lock_guard lock(closed_mu_);
    // Set without testing it, so the base class's Stop runs on each call, while a Close arriving
    // from OnState returns early.
    closing_ = true;
  }
  return Connection::Stop();
}

// --- offer and answer ---

Result<std::string> Conn::CreateOffer(const core::Medias& wanted) {
  for (const auto& m : wanted) {
    auto kind = KindOf(m->Kind);
    // The kind has to be a known one only for these three directions; the check also makes the
    // uses of *kind below valid.
    if (m->Direction == core::kDirectionRecvonly || m->Direction == core::kDirectionSendonly ||
        m->Direction == core::kDirectionSendRecv) {
      if (!kind) return Error("webrtc: unknown media kind " + m->Kind);
    }
    if (m->Direction == core::kDirectionRecvonly) {
      auto t = pc_->AddTransceiverFromKind(*kind, {rtc::Direction::kRecvOnly});
      if (!t.ok()) return t.error();
    } else if (m->Direction == core::kDirectionSendonly) {
      auto t = pc_->AddTransceiverFromTrack(std::make_shared<Track>(m->Kind),
                                            {rtc::Direction::kSendOnly});
      if (!t.ok()) return t.error();
    } else if (m->Direction == core::kDirectionSendRecv) {
      auto t = pc_->AddTransceiverFromTrack(std::make_shared<Track>(m->Kind), {});
      if (!t.ok()) return t.error();
    } else {
      // A media with any other direction becomes a data channel, labelled with its kind.
      auto ch = pc_->CreateDataChannel(m->Kind);
      if (!ch.ok()) return ch.error();
    }
  }
  // The transceivers and channels come first, because the offer describes what the peer connection
  // holds at this moment.
  auto offer = pc_->CreateOffer();
  if (!offer.ok()) return offer.error();
  if (auto s = pc_->SetLocalDescription(*offer); !s.ok()) return s.error();
  // Read back after it was set, so the caller gets the description in force. Candidates found
  // later are not in it; CreateCompleteOffer waits for those.
  auto local = pc_->LocalDescription();
  if (!local) return Error("webrtc: no local description");
  return local->sdp;
}

// Waits for gathering to end or for the timeout, and does not report which came first.
void Conn::WaitGathering(std::chrono::milliseconds timeout) {
  // Shared with the callback, which may still run after a timeout has ended this function.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // A second set_value on the same promise would throw, so call_once lets only the first
  // completion through.
  auto once = std::make_shared<std::once_flag>();
  pc_->OnGatheringComplete([done, once] { std::call_once(*once, [&] { done->set_value(); }); });
  future.wait_for(timeout);
}

Result<std::string> Conn::CreateCompleteOffer(const core::Medias& wanted,
                                              std::chrono::milliseconds timeout) {
  auto offer = CreateOffer(wanted);
  if (!offer.ok()) return offer;
  WaitGathering(timeout);
  // The text from CreateOffer is set aside and the description read again, now with the candidates
  // gathered so far. After a timeout the list may be incomplete, which is no error.
  auto local = pc_->LocalDescription();
  if (!local) return Error("webrtc: no local description");
  return local->sdp;
}

Status Conn::SetAnswer(const std::string& answer) {
  std::string offer;
  if (auto local = pc_->LocalDescription()) offer = local->sdp;
  // The peer connection gets the adjusted text, while the media list below is read from the answer
  // as the remote wrote it.
  const std::string fixed = FakeFormatsInAnswer(offer, answer);
  if (auto s = pc_->SetRemoteDescription({rtc::SdpType::kAnswer, fixed}); !s.ok()) return s;
  auto sd = core::ParseSDP(answer);
  if (!sd.ok()) return sd.error();
  auto m = UnmarshalMedias(sd->medias);
  // The list is built before the lock is taken and replaces the old one only after every step has
  // succeeded.
  std::lock_guard lock(conn_mu_);
  medias = std::move(m);
  return {};
}

Status Conn::SetOffer(const std::string& offer) {
  // Kept unchanged for GetAnswer, which is where the peer connection first receives it.
  // Transceivers made here and tracks attached in between are thus in place before the offer is
  // applied.
  offer_ = offer;
  auto sd = core::ParseSDP(offer);
  if (!sd.ok()) return sd.error();
  // A section without a mid (older peers) goes by the name the stack gives it, here as there,
  // so that its media, its transceiver and the sender the stream attaches meet under one mid.
  std::vector<std::string> mids;
  for (const auto& md : sd->medias) {
    const core::SdpAttribute* mid = nullptr;
    for (const auto& a : md.attributes) {
      if (a.key == "mid") mid = &a;
    }
    mids.push_back(mid ? mid->value : "");
  }
  // Takes the whole list at once, with empty strings for the sections that have no mid, and gives
  // back a name at each index.
  mids = rtc::SectionNames(std::move(mids));
  for (size_t i = 0; i < sd->medias.size(); ++i) {
    auto& attributes = sd->medias[i].attributes;
    if (std::none_of(attributes.begin(), attributes.end(),
                     [](const auto& a) { return a.key == "mid"; })) {
      attributes.insert(attributes.begin(), {"mid", mids[i]});
    }
  }
  for (const auto& md : sd->medias) {
    std::string mid;
    std::shared_ptr<rtc::RtpTransceiver> added;
    auto kind = KindOf(md.media);
    // Directions are the remote's, so ours are mirrored: a section it marks "recvonly" gets a
    // transceiver that only sends. A kind that is not audio or video makes no transceiver.
    for (const auto& a : md.attributes) {
      if (a.key == "mid") {
        mid = a.value;
      } else if (kind && a.key == "recvonly") {
        auto t = pc_->AddTransceiverFromTrack(std::make_shared<Track>(md.media),
                                              {rtc::Direction::kSendOnly});
        // A transceiver that could not be added is passed over; its media still appears in the
        // list below.
        if (t.ok()) added = *t;
      } else if (kind && a.key == "sendonly") {
        auto t = pc_->AddTransceiverFromKind(*kind, {rtc::Direction::kRecvOnly});
        if (t.ok()) added = *t;
      } else if (kind && a.key == "sendrecv") {
        auto t = pc_->AddTransceiverFromTrack(std::make_shared<Track>(md.media), {});
        if (t.ok()) added = *t;
      }
    }
    // Set after the loop, since the mid attribute may stand before or after the direction.
    if (!mid.empty() && added) (void)added->SetMid(mid);
  }
  auto m = UnmarshalMedias(sd->medias);
  std::lock_guard lock(conn_mu_);
  medias = std::move(m);
  return {};
}

// Applies the stored offer and answers it. Tracks must be attached before this call, because a
// transceiver that no sender feeds loses its sending side here.
Result<std::string> Conn::GetAnswer() {
  if (auto s = pc_->SetRemoteDescription({rtc::SdpType::kOffer, offer_}); !s.ok()) return s.error();
  std::vector<std::string> fed;  // mids of medias a sender feeds
  for (const auto& s : GetSenders()) fed.push_back(s->media->ID);
  for (const auto& t : pc_->GetTransceivers()) {
    if (std::find(fed.begin(), fed.end(), t->Mid()) != fed.end()) continue;
    // An unfed two-way section keeps its receiving half, so only the sender is stopped and
    // removed. An unfed section that only sends has nothing left to do and is stopped whole.
    if (t->GetDirection() == rtc::Direction::kSendRecv) {
      if (auto s = t->Sender()) (void)s->Stop();
      t->SetSender(nullptr);  // receives only
    } else if (t->GetDirection() == rtc::Direction::kSendOnly) {
      (void)t->Stop();
    }
  }
  auto answer = pc_->CreateAnswer();
  if (!answer.ok()) return answer.error();
  if (auto s = pc_->SetLocalDescription(*answer); !s.ok()) return s.error();
  auto local = pc_->LocalDescription();
  if (!local) return Error("webrtc: no local description");
  return local->sdp;
}

// Answers with the candidates written into the SDP, for a remote that gets no later ones. The
// caller's own lines come first, then the gathered ones that pass the filter; an empty filter
// passes them all.
Result<std::string> Conn::GetCompleteAnswer(const std::vector<std::string>& extra_lines,
                                            CandidateFilter filter,
                                            std::chrono::milliseconds timeout) {
  // Held by the callback and by this method, so a candidate that arrives after the timeout still
  // finds valid memory.
  struct Collected {
    std::mutex mu;
    std::vector<std::string> lines;
    bool done = false;
    std::promise<void> complete;
  };
  auto collected = std::make_shared<Collected>();
  // Installed before GetAnswer, because setting the local description starts gathering and early
  // candidates would be missed.
  pc_->OnIceCandidate([collected, filter](const std::optional<rtc::Candidate>& c) {
    std::lock_guard lock(collected->mu);
    if (collected->done) return;
    if (!c) {
      // Also ensures that the promise is fulfilled only once, since later calls return at the test
      // above.
      collected->done = true;
      collected->complete.set_value();
      return;
    }
    if (!filter || filter(&*c)) collected->lines.push_back(c->Line());
  });
  auto future = collected->complete.get_future();
  auto answer = GetAnswer();
  if (!answer.ok()) return answer;
  // A timeout is not an error: the answer goes out with the candidates collected up to then.
  future.wait_for(timeout);
  std::vector<std::string> lines = extra_lines;
  {
    std::lock_guard lock(collected->mu);
    collected->done = true;  // late candidates are not asked for
    lines.insert(lines.end(), collected->lines.begin(), collected->lines.end());
  }
  // The description may already list some candidates, unfiltered: only ours go out.
  auto sd = core::ParseSDP(*answer);
  if (!sd.ok()) return sd.error();
  for (auto& md : sd->medias) {
    // A candidate attribute may have been parsed with key "candidate" or with the whole line as
    // its key, so both forms are removed.
    std::erase_if(md.attributes, [](const core::SdpAttribute& a) {
      return a.key == "candidate" || a.key.rfind("candidate:", 0) == 0 ||
             a.key == "end-of-candidates";
    });
  }
  return AppendCandidateLines(core::WriteSDP(*sd), lines);
}

}  // namespace vidaro::webrtc
