// The media half of a peer connection, on its strand: DTLS once ICE is up, SRTP with the
// interceptors, SCTP for the data channels, remote tracks, timers and the state.
#include <algorithm>
#include <array>

#include "relay/pkg/rtc/demux.h"
#include "relay/pkg/rtc/pc/peer_connection.h"
#include "relay/pkg/rtc/pc/peer_connection_internal.h"

namespace vidaro::rtc {

namespace {

using tiltara::Error;
using tiltara::Result;
using tiltara::Status;
using SteadyClock = std::chrono::steady_clock;

// usrsctp's timers serve every association of the process: however many connections tick,
// they run once per interval.
std::atomic<int64_t> last_sctp_tick{0};
// Strands that read the same last tick race on the exchange. One of them moves the tick and runs
// the timers, and the others see the exchange fail and return, so a busy process doesn't run
// usrsctp's clock too often.
void TickSctp(SteadyClock::time_point now) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  int64_t last = last_sctp_tick.load();
  if (ms - last < SctpAssociation::kTimerInterval.count()) return;
  if (!last_sctp_tick.compare_exchange_strong(last, ms)) return;
  SctpAssociation::HandleTimers(now);
}

}  // namespace

// ---- the strand ----

void PeerConnection::HandleIceState(TransportState s) {
  std::function<void(TransportState)> fn;
  {
    // The handler is copied under mu_ and called after the lock is released, so it doesn't run
    // with mu_ held. StartDtls and UpdateState take mu_ themselves and so must also come after
    // this block.
    std::lock_guard lock(mu_);
    ice_state_ = s;
    fn = on_ice_state_;
  }
  if (fn) fn(s);
  if (s == TransportState::kConnected || s == TransportState::kCompleted) StartDtls();
  UpdateState();
}

// Needs both a finished negotiation and ICE up, which can come in either order, so a call made too
// early just returns. Once m.dtls exists, further calls change nothing, for example when ICE goes
// from connected to completed.
void PeerConnection::StartDtls() {
  Media& m = *media_;
  DtlsConfig cfg;
  std::shared_ptr<IceTransport> t;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !negotiated_ || m.dtls) return;
    if (ice_state_ != TransportState::kConnected && ice_state_ != TransportState::kCompleted)
      return;
    cfg.role = dtls_client_ ? DtlsRole::kClient : DtlsRole::kServer;
    cfg.remote_fingerprint = remote_fingerprint_;
    // Copied while mu_ is held, so that StartSctp can later read the strand's own copy without the
    // lock.
    m.sctp_wanted = want_data_;
    t = transport_;
  }
  cfg.skip_hello_verify = api_->settings().skip_hello_verify();
  // The callbacks end up inside m.dtls, which this connection owns. A shared pointer to the
  // connection here would be a cycle that keeps both alive.
  std::weak_ptr<PeerConnection> w = weak_from_this();
  DtlsTransport::Callbacks cb;
  cb.send = [t](std::span<const uint8_t> p) { (void)t->Send(p); };
  cb.on_connected = [w, t](const std::optional<SrtpKeys>& keys) {
    // Posted with its own copy of the keys, so OnDtlsConnected runs as a separate strand task and
    // not from inside the DTLS callback.
    t->Post([w, keys] {
      if (auto pc = w.lock()) pc->OnDtlsConnected(keys);
    });
  };
  cb.on_data = [w](std::span<const uint8_t> d) {
    auto pc = w.lock();
    // Data that arrives before StartSctp has made the association is dropped here.
    if (pc && pc->media_->sctp) pc->media_->sctp->Feed(d);
  };
  cb.on_state = [w, t](DtlsState s, const Error*) {
    // A failure leaves the connection open but reports it as failed, while a closed DTLS session
    // closes the whole connection. Success comes through on_connected instead.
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
    // m.dtls stays null here, so this flag is what makes UpdateState report the failure.
    m.dtls_failed = true;
    UpdateState();
    return;
  }
  m.dtls = std::move(*dtls);
  const auto now = SteadyClock::now();
  m.dtls->Start(now);
  // Handshake packets that HandlePacket kept before there was a DTLS transport are played in
  // arrival order, and only after Start. Without them the peer would have to send its opening
  // messages again.
  for (const auto& p : m.early_dtls) m.dtls->Feed(p, now);
  m.early_dtls.clear();
  UpdateState();
  ScheduleTimer();
}

// Sets up SRTP first, then marks DTLS connected, then starts SCTP, because StartSctp returns while
// dtls_connected is false. Without keys m.srtp stays null: RTP and RTCP are dropped on arrival,
// but data channels can still start.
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
    // SendRtp and WriteRtcp look at m.srtp under this lock from whatever thread calls them, so the
    // session is put in place under it too.
    std::lock_guard ml(media_mu_);
    m.srtp = std::move(*srtp);
  }
  m.dtls_connected = true;
  StartSctp();
  UpdateState();
  ScheduleTimer();
}

// Makes the association once, after DTLS is connected and if data was wanted when DTLS started.
// Its callbacks hold the connection weakly, because the connection owns the association through
// m.sctp.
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
      // The limit counts the channels in channels_, whichever side opened them. A channel over the
      // limit is closed at its stream and never reaches the owner's handler.
      full = pc->channels_.size() >= kMaxDataChannels;
      if (!full) pc->channels_.push_back(ch);
      fn = pc->on_data_channel_;
    }
    if (full) {
      pc->media_->sctp->CloseChannel(info.stream);
      return;
    }
    // The stream is entered in the map before the owner hears of the channel, since on_message and
    // on_channel_closed find channels by this map. SetOpen comes after the handler, so the owner
    // has the channel in hand before it opens.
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
    // This copy keeps the channel alive after it is erased from both the map and channels_, so
    // that SetClosed can still be called on it.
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
    // The map is moved into a local first, so the loop doesn't depend on what happens to the
    // connection's own map while channels are being closed.
    auto streams = std::move(pc->media_->streams);
    for (auto& [id, ch] : streams) ch->SetClosed();
  };
  cb.on_pending = [w, t] {
    // Flush runs as a task on this connection's strand, where the association may be touched, and
    // checks again that the association still exists by then.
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

// Gives a stream to each channel that is still connecting and has none. Channels with an id are
// skipped, so it can be called again, as StartSctp does directly and again through on_connected.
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
  // Opening happens on a copied list, outside mu_. A channel that gets no stream is closed by
  // itself and the rest still get their turn.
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
    // Taken off before the checks below, so a message that is then dropped for want of a
    // connection or association no longer counts as buffered.
    ch->buffered_ -= data.size();
    auto pc = w.lock();
    if (!pc || !pc->media_->sctp) return;
    if (auto id = ch->Id()) (void)pc->media_->sctp->SendMessage(*id, data, binary);
  });
}

// Without a transport there is no strand to post to, so the channel closes at once. Otherwise the
// strand decides: a channel with no stream is closed directly, and one with a stream is closed
// through SCTP, with SetClosed following from on_channel_closed.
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
        // Feeding a packet can move the DTLS timeout, so the timer is set anew from the current
        // deadlines.
        ScheduleTimer();
      } else if (m.early_dtls.size() < 8 && p.size() <= DtlsTransport::kMaxDatagram) {
        m.early_dtls.emplace_back(p.begin(), p.end());
      }
      break;
    case PacketKind::kRtp:
      HandleRtp(p);
      break;
    case PacketKind::kRtcp:
      HandleRtcp(p);
      break;
    default:
      break;
  }
}

void PeerConnection::HandleRtp(std::span<const uint8_t> p) {
  Media& m = *media_;
  if (p.size() > rtp::kMaxPacketSize) return;
  std::array<uint8_t, rtp::kMaxPacketSize> buf;
  // SRTP is undone in place, so the read-only input is copied to a stack buffer first. The size
  // check above keeps the copy within it.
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
  // In sequence order to the track, whatever order the network and NACK answers brought.
  auto deliver = [&](Media::Incoming& in) {
    // A deadline that stood before this push is already counted in the armed timer, so only a wait
    // that begins now needs a new one.
    const bool waited = in.order.Deadline().has_value();
    in.order.Push(header.sequence, plain, SteadyClock::now(),
                  [&](std::span<const uint8_t> q) { in.track->Push(q); });
    if (!waited && in.order.Deadline()) ScheduleTimer();  // a gap opened: give it up in time
  };
  if (auto it = m.tracks.find(header.ssrc); it != m.tracks.end()) {
    deliver(it->second);
    return;
  }
  // Sources already known were served above, so reaching the limit shuts out new SSRCs but doesn't
  // disturb running tracks.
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
    // The first pass takes only sections that list the SSRC, the second only sections that list
    // none. For SSRC 7, with section A listing 5 and section B listing nothing, the first pass
    // finds no match; the second skips A and takes B if its negotiated codecs have the payload
    // type.
    for (int pass = 0; pass < 2 && !chosen; ++pass) {
      for (const auto& tr : transceivers_) {
        // Locks are taken in the order mu_, then the transceiver's mu_. The description code does
        // the same, and turning the order round could deadlock.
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
  // References into a std::map stay valid when other entries are added, so this one can still be
  // used after the owner's handler has run.
  Media::Incoming& in = m.tracks[header.ssrc];
  in.track = rt;
  {
    std::lock_guard ml(media_mu_);
    if (m.interceptors) m.interceptors->AddRemoteStream(header.ssrc, codec->clock_rate);
  }
  // The owner gets the track before its first packet is pushed, so a reader can be attached in
  // time for it.
  if (fn) fn(rt, chosen->receiver_);
  deliver(in);
}

void PeerConnection::HandleRtcp(std::span<const uint8_t> p) {
  Media& m = *media_;
  if (p.size() > rtcp::kMaxCompoundSize + 64) return;
  std::array<uint8_t, rtcp::kMaxCompoundSize + 64> buf;
  std::copy(p.begin(), p.end(), buf.begin());
  std::vector<std::vector<uint8_t>> resend;
  // Only a starting value: it is replaced by the parse result before anything reads it.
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
        // Resends are plain packets, so they are protected afresh here. One that can't be
        // protected is emptied, which the sending loop below takes as a sign to skip it.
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

Status PeerConnection::SendRtp(std::vector<uint8_t>& packet) {
  Media& m = *media_;
  {
    std::lock_guard ml(media_mu_);
    if (!m.srtp) return {};  // not connected yet: dropped
    // The interceptors see the packet before it is encrypted. A copy kept for resending must be
    // plain, since HandleRtcp protects resends again.
    if (m.interceptors) m.interceptors->OnSendRtp(packet, SteadyClock::now());
    if (auto s = m.srtp->ProtectRtp(packet); !s.ok()) return s;
  }
  // Sent after media_mu_ is released, so other senders and the strand don't wait on the transport.
  // A session in m.srtp means DTLS has already run over transport_, so the pointer is set by now.
  return transport_->Send(packet);
}

// Unlike SendRtp, which quietly drops packets until SRTP is up, this returns an error, so the
// caller knows the report was not sent.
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

// One timer serves DTLS, the interceptors, SCTP and the reorder gaps: it is set to the earliest of
// their deadlines, and to one second if none is sooner. Call it again whenever a deadline may have
// moved closer. It takes mu_ and media_mu_, so neither may be held by the caller.
void PeerConnection::ScheduleTimer() {
  Media& m = *media_;
  if (!m.timer) return;
  {
    std::lock_guard lock(mu_);
    // Stops the chain of timers once the connection is closed, since OnTimer ends by calling this
    // again.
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
  for (const auto& [ssrc, in] : m.tracks) {
    if (auto d = in.order.Deadline()) next = std::min(next, *d);
  }
  // Rounded up so that the timer doesn't fire just before the deadline and find nothing due: 30.4
  // ms becomes 31 ms. A deadline already past, say by 5 ms, becomes 1 ms.
  auto delay = std::chrono::ceil<std::chrono::milliseconds>(next - now);
  if (delay.count() < 1) delay = std::chrono::milliseconds(1);
  m.timer->Set(delay, [w = weak_from_this()] {
    if (auto pc = w.lock()) pc->OnTimer();
  });
}

// The timer doesn't tell whose deadline it fired for, so each part is checked against the same now
// and does only what is due.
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
    // Flushed even when TickSctp returned early, because another connection's tick may have run
    // the shared timers and left output for this one.
    m.sctp->Flush();
  }
  for (auto& [ssrc, in] : m.tracks) {
    // Packets held behind a gap whose wait has run out go to the track now, without the missing
    // ones.
    in.order.Expire(now, [&](std::span<const uint8_t> p) { in.track->Push(p); });
  }
  ScheduleTimer();
}

// Derives one state from ICE and DTLS, and the order of the tests matters. ICE connected with DTLS
// still shaking hands gives kConnecting; ICE disconnected gives kDisconnected even if DTLS had
// connected; a failure of either comes before both.
void PeerConnection::UpdateState() {
  PeerConnectionState s;
  std::function<void(PeerConnectionState)> fn;
  {
    std::lock_guard lock(mu_);
    // Close sets and reports kClosed itself, so a late ICE or DTLS event must not replace it.
    if (closed_) return;
    const Media& m = *media_;
    const bool ice_up =
        ice_state_ == TransportState::kConnected || ice_state_ == TransportState::kCompleted;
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
    // The owner is told of changes only, so this can be called after any event without repeating a
    // state.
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
    // Set under the lock, so of several callers one does the closing and the others return success
    // at once.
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
    // The DTLS, SCTP and track state belongs to the strand, so it is taken down there. The task
    // carries its own list of channels and closes them even if the connection is gone by then.
    t->Post([w = weak_from_this(), channels] {
      auto pc = w.lock();
      if (pc) {
        Media& m = *pc->media_;
        if (m.timer) m.timer->Cancel();
        if (m.dtls) m.dtls->Close();
        m.sctp.reset();
        for (auto& [ssrc, in] : m.tracks) in.track->Close();
        m.streams.clear();
        std::lock_guard ml(pc->media_mu_);
        // From here on SendRtp finds no session and drops packets without an error.
        m.srtp.reset();
      }
      for (auto& ch : channels) ch->SetClosed();
    });
    t->Close();
  } else {
    for (auto& ch : channels) ch->SetClosed();
  }
  if (fn) fn(PeerConnectionState::kClosed);
  // The owner's callbacks may hold the connection or what it made: let go of them, so that
  // nothing keeps itself alive once closed.
  std::function<void(const std::optional<Candidate>&)> candidate;
  std::function<void(std::shared_ptr<DataChannel>)> data_channel;
  std::function<void(TransportState)> ice_state;
  std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<RtpReceiver>)> track;
  std::function<void(const CandidatePair&)> pair;
  std::function<void(std::span<const rtcp::Packet>)> rtcp;
  {
    std::lock_guard lock(mu_);
    // Swapped into locals declared outside this block, so the handlers and whatever they capture
    // are destroyed after mu_ is released. A destructor that calls back into the connection then
    // doesn't meet a held lock.
    candidate.swap(on_candidate_);
    data_channel.swap(on_data_channel_);
    ice_state.swap(on_ice_state_);
    track.swap(on_track_);
    pair.swap(on_pair_);
    rtcp.swap(on_rtcp_);
    fn.swap(on_state_);
    waiters.swap(gathering_waiters_);
  }
  return {};
}

}  // namespace vidaro::rtc
