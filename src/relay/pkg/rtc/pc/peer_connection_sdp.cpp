// Offers, answers and descriptions of a peer connection: the local description written from
// the transceivers, the remote one checked and applied, the ICE transport made with the first
// of them, and candidates either way.
#include <algorithm>

#include "relay/pkg/rtc/pc/peer_connection.h"
#include "relay/pkg/rtc/pc/peer_connection_internal.h"

namespace vidaro::rtc {

namespace {

using tiltara::Error;
using tiltara::Result;
using tiltara::Status;

// What an offer and an answer open with: the session's ids, the ICE credentials and the
// fingerprint of the process's certificate.
Result<LocalSdp> SessionPart(uint64_t id, uint64_t version, const IceCredentials& creds) {
  LocalSdp d;
  d.session_id = id;
  d.session_version = version;
  d.ice_ufrag = creds.ufrag;
  d.ice_pwd = creds.pwd;
  auto cert = Certificate::Process();
  if (!cert.ok()) return cert.error();
  d.fingerprint = (*cert)->fingerprint();
  return d;
}

}  // namespace

// Called with mu_ held. The transport is made once, so the controlling role is fixed by the first
// description: a side that first took a remote offer stays controlled even when it makes an offer
// later.
Status PeerConnection::EnsureTransport(bool controlling) {
  if (transport_) return {};
  IceSettings ice = api_->settings().ice();
  // A timeout of zero or less leaves the API-wide setting in force.
  if (config_.ice_connect_timeout.count() > 0) {
    ice.agent.connect_timeout = config_.ice_connect_timeout;
  }
  auto t = IceTransport::Create(ice, config_.ice_servers, controlling);
  if (!t) return Error("peer connection: no ICE transport");
  transport_ = t;
  // The connection owns the transport, so the transport's callbacks hold the connection weakly;
  // otherwise neither would ever be freed.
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
        // Candidates over the limit are left out of the written description but still go to the
        // owner's handler. An empty candidate marks the end of gathering.
        if (pc->local_candidates_.size() < kMaxSdpCandidates)
          pc->local_candidates_.push_back(c->Line());
      } else {
        pc->gathering_complete_ = true;
        // The flag is set and the waiters are taken under one lock, so a waiter added by
        // OnGatheringComplete is either in this list or sees the flag and runs at once.
        done.swap(pc->gathering_waiters_);
      }
      fn = pc->on_candidate_;
    }
    if (fn) fn(c);
    for (auto& d : done) d();
  });
  // ScheduleTimer does nothing until this timer exists.
  media_->timer = t->NewTimer();
  return {};
}

std::vector<CodecParameters> PeerConnection::CodecsOf(const RtpTransceiver& t) const {
  std::lock_guard lock(t.mu_);
  // The transceiver's own preferences, when it has any, replace the engine's codec list for its
  // kind rather than adding to it.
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
  // With no track, or a stopped sender, there is nothing to send, so sending is taken out of the
  // direction: sendrecv becomes recvonly, and no SSRC or msid is written below.
  if (!track || (sender && sender->stopped()))
    direction = Intersect(direction, Direction::kRecvOnly);
  m.direction = direction;
  m.codecs = codecs;
  // A section must name at least one format, so one with no common codec is turned down instead.
  if (m.codecs.empty()) m.rejected = true;
  if (track && Sends(direction)) {
    m.ssrc = sender->Ssrc();
    // In an msid a dash stands for a track that belongs to no stream.
    m.msid_stream = track->StreamID().empty() ? "-" : track->StreamID();
    m.msid_track = track->ID();
  }
  return m;
}

// The caller holds mu_ and has checked that local_ is set. The text is written anew each time, so
// it includes candidates gathered since the description was applied.
std::string PeerConnection::LocalText() const {
  LocalSdp d = *local_;
  d.candidates = local_candidates_;
  d.end_of_candidates = gathering_complete_;
  return WriteDescription(d);
}

// Builds the offer and remembers it, but negotiates nothing until SetLocalDescription gets it
// back. Mids given out here stay with their transceivers, so a later offer names the same
// sections.
Result<SessionDescriptionText> PeerConnection::CreateOffer() {
  std::lock_guard lock(mu_);
  if (closed_) return Error("peer connection: closed");
  if (pending_remote_)
    return Error("peer connection: an offer from the remote waits for its answer");
  if (auto s = EnsureTransport(true); !s.ok()) return s.error();
  // The version goes up with each description made, which is how SDP marks a newer one of the same
  // session. The transport must exist by now, because its ICE credentials are part of the text.
  auto session = SessionPart(session_id_, ++version_, transport_->LocalCredentials());
  if (!session.ok()) return session.error();
  LocalSdp& d = *session;
  // Leaves the choice of DTLS client to the answering side.
  d.setup = "actpass";
  d.cname = cname_;
  // Each transceiver without a mid gets one that nothing else has.
  std::vector<std::string> taken = {data_mid_};
  for (const auto& t : transceivers_) taken.push_back(t->Mid());
  for (auto& t : transceivers_) {
    if (t->Mid().empty()) {
      std::string mid;
      // Counts up past mids in use, some of which the remote may have chosen. With "0" taken and
      // next_mid_ at 0, the transceiver gets "1" and the counter stands at 2.
      do {
        mid = std::to_string(next_mid_++);
      } while (std::find(taken.begin(), taken.end(), mid) != taken.end());
      taken.push_back(mid);
      std::lock_guard tl(t->mu_);
      t->mid_ = mid;
    }
    d.medias.push_back(LocalMediaOf(*t, t->GetDirection(), CodecsOf(*t)));
  }
  if (want_data_) {
    if (data_mid_.empty()) {
      for (;;) {
        std::string mid = std::to_string(next_mid_++);
        // The data section keeps its mid once it has one, so a number is looked for only the first
        // time.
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

// Writes one section for each section of the offer, in the offer's order, since the two are
// matched by position. Those that can't be served are written as rejected, not left out.
Result<SessionDescriptionText> PeerConnection::CreateAnswer() {
  std::lock_guard lock(mu_);
  if (closed_) return Error("peer connection: closed");
  if (!pending_remote_ || !remote_) return Error("peer connection: no remote offer to answer");
  const RemoteSdp& r = *remote_;
  auto session = SessionPart(session_id_, ++version_, transport_->LocalCredentials());
  if (!session.ok()) return session.error();
  LocalSdp& d = *session;
  // An offer of actpass or passive makes this side active, the DTLS client. Only an offer that
  // insists on active makes it passive.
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
      if (!m.mid.empty() && x->Mid() == m.mid && MediaKindName(x->Kind()) == m.kind) t = x;
    }
    if (!t || m.rejected) {
      lm.rejected = true;
      // A rejected section must still list formats, so the offer's own are repeated.
      lm.rejected_formats = m.formats;
      if (lm.kind != "audio" && lm.kind != "video") lm.kind = m.kind;
      d.medias.push_back(lm);
      continue;
    }
    auto codecs = NegotiateCodecs(CodecsOf(*t), m.codecs);
    // The remote's direction is turned round to this side's view before the two are combined: a
    // remote sendonly reads as recvonly here, and with a local sendrecv gives recvonly.
    // LocalMediaOf may still take sending out if there is no track.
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

// Applying an offer only marks it as waiting for its answer. Applying an answer settles the
// negotiation: directions, codecs, DTLS role and the remote fingerprint are fixed here.
Status PeerConnection::SetLocalDescription(const SessionDescriptionText& d) {
  bool gather = false;
  bool complete = false;
  std::shared_ptr<IceTransport> t;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("peer connection: closed");
    // Only the description last created is taken, unedited. Empty text stands for that one, so the
    // caller need not pass it back.
    if (!created_ || d.type != created_type_ || (!d.sdp.empty() && d.sdp != created_text_)) {
      return Error("peer connection: not the description this side created");
    }
    if (d.type == SdpType::kOffer) {
      if (pending_remote_)
        return Error("peer connection: an offer from the remote waits for its answer");
      pending_local_ = SdpType::kOffer;
    } else {
      if (!pending_remote_ || !remote_) return Error("peer connection: no remote offer to answer");
      pending_remote_.reset();
      complete = true;
      const auto& medias = created_->medias;
      // CreateAnswer wrote its sections in the remote's order, so the same index means the same
      // section on both sides.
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
          // An inactive direction and an empty codec list keep HandleRtp from giving new sources
          // to a rejected transceiver.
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
    // Candidates are gathered once per connection; later descriptions use the same transport and
    // candidates.
    if (!gathering_started_) {
      gathering_started_ = true;
      gather = true;
    }
    t = transport_;
  }
  // Done after mu_ is released, because gathering reports candidates through a callback that takes
  // mu_.
  if (gather && t) t->Gather();
  if (complete) Negotiated();
  return {};
}

// The text is parsed before the lock is taken, so a malformed description fails without changing
// anything. A remote offer then waits for a local answer, while a remote answer settles the
// negotiation here.
Status PeerConnection::SetRemoteDescription(const SessionDescriptionText& d) {
  auto parsed = ReadDescription(d.sdp);
  if (!parsed.ok()) return parsed.error();
  if (d.type == SdpType::kOffer) NameSections(*parsed);
  bool complete = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("peer connection: closed");
    // The same ufrag means a renegotiation over the running transport. A different one would mean
    // new ICE credentials, which is refused.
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
        // Looks for a transceiver by mid first, then for a running one of the same kind that has
        // no mid yet, such as one added locally before the offer came. Only if neither exists is a
        // new one made.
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
          // A section over the limit gets no transceiver, so CreateAnswer finds none for its mid
          // and rejects it.
          if (transceivers_.size() >= kMaxTransceivers) continue;
          // Starts as receive only, with a sender that has its SSRC but no track.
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
      if (!pending_local_ || !local_)
        return Error("peer connection: no local offer for this answer");
      const auto& ours = local_->medias;
      if (parsed->medias.size() != ours.size()) {
        return Error("peer connection: the answer's sections do not match the offer");
      }
      if (parsed->setup != "active" && parsed->setup != "passive") {
        return Error("peer connection: the answer's setup must be active or passive");
      }
      // All sections are checked before the next loop changes any transceiver, so a mismatched
      // answer isn't half applied. An answer without a mid is matched by position alone.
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
            // Offered sendrecv and answered recvonly, the answer turned round is sendonly, so this
            // side ends up only sending.
            t->current_ = Intersect(lm.direction, Reverse(m.direction));
            t->negotiated_ = NegotiateCodecs(lm.codecs, m.codecs);
          }
        }
      }
      // The roles are opposite: a passive remote waits for the handshake, so this side is the DTLS
      // client.
      dtls_client_ = parsed->setup == "passive";
      pending_local_.reset();
      complete = true;
      negotiated_ = true;
      remote_fingerprint_ = parsed->fingerprint;
    }
    if (!remote_credentials_set_) {
      remote_credentials_set_ = true;
      // Given to the transport once, and ahead of the candidates applied below, whose checks need
      // these credentials.
      transport_->SetRemoteCredentials(parsed->ice_ufrag, parsed->ice_pwd);
    }
    remote_ = *parsed;
    if (auto s = ApplyRemoteCandidates(*parsed); !s.ok()) return s;
  }
  // A remote offer leaves complete false; its negotiation finishes when the local answer is set.
  if (complete) Negotiated();
  return {};
}

// Called with mu_ held and the transport made. Lines that don't parse are skipped, so one unknown
// kind of candidate doesn't fail the whole description.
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

void PeerConnection::OnGatheringComplete(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Checked and queued under one lock, so completion can't fall between the two. If gathering
    // has already finished, fn runs on the caller's thread, outside the lock.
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
    // A remote description is stored only after the transport exists, so this check also means
    // that t isn't null below.
    if (!remote_) return Error("peer connection: no remote description");
    t = transport_;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  // An empty line also ends the remote's candidates. Trailing line ends and spaces were cut above,
  // so "a=end-of-candidates" followed by CR LF matches too.
  if (line.empty() || line == "a=end-of-candidates" || line == "end-of-candidates") {
    t->EndOfRemoteCandidates();
    return {};
  }
  auto c = ParseCandidate(line);
  if (!c) return Error("peer connection: not a candidate line");
  t->AddRemoteCandidate(*c);
  return {};
}

}  // namespace vidaro::rtc
