// The RTSP connection's tracks: the receivers and senders that carry its media, and a client's
// SETUP of each (with the reconnect a SETUP after PLAY needs) in the client's turn.
//
// Threads. GetTrack and AddTrack of a client block their caller (never an I/O thread) until its
// turn on the strand has set the track up. A sender's packets are written by the connection's
// one writer, which a video sender wakes at the end of a frame (or once it holds many packets).
#include <memory>
#include <utility>

#include "relay/pkg/pcm/pcm.h"
#include "relay/pkg/rtsp/conn.h"
#include "relay/pkg/rtsp/conn_impl.h"

namespace vidaro::rtsp {

namespace asio = boost::asio;

namespace {

// The gate of the sender whose Input runs on this thread: its wake-up waits for the frame end.
struct OfferingTo {
  explicit OfferingTo(const WakeGate* gate) : outer(std::exchange(current, gate)) {}
  ~OfferingTo() { current = outer; }
  OfferingTo(const OfferingTo&) = delete;
  OfferingTo& operator=(const OfferingTo&) = delete;
  const WakeGate* const outer;
  static thread_local const WakeGate* current;
};
thread_local const WakeGate* OfferingTo::current = nullptr;

}  // namespace

std::shared_ptr<core::Receiver> Conn::AddReceiver(const core::MediaPtr& media,
                                                  const core::CodecPtr& codec, uint8_t channel) {
  auto r = core::NewReceiver(media, codec);
  r->track = channel;
  {
    std::lock_guard lock(conn_mu_);
    receivers_.push_back(r);
  }
  impl_->receivers_gen++;
  return r;
}

asio::awaitable<Status> Conn::Impl::SetupInTurn(ConnPtr c, core::MediaPtr media,
                                                std::function<bool()> existing,
                                                std::function<void(uint8_t)> attach) {
  auto impl = c->impl_;
  co_return co_await impl->OnStrand(
      [](ConnPtr c, core::MediaPtr m, std::function<bool()> existing,
         std::function<void(uint8_t)> attach) -> asio::awaitable<Status> {
        co_await TakeTurn(c->impl_);
        Turn turn(c->impl_);
        if (existing && existing()) co_return Status();  // an earlier turn set it up
        if (c->stopped_) co_return NotConnected();
        if (c->state() == State::kPlay) {
          if (Status s = co_await c->Reconnect(); !s.ok()) co_return s;
        }
        auto ch = co_await c->SetupMedia(m);
        if (!ch) co_return ch.error();
        c->SetState(State::kSetup);
        attach(*ch);
        co_return Status();
      }(std::move(c), std::move(media), std::move(existing), std::move(attach)));
}

namespace {

std::shared_ptr<core::Receiver> FindReceiver(const std::vector<std::shared_ptr<core::Receiver>>& rs,
                                             const core::CodecPtr& codec) {
  for (const auto& r : rs) {
    if (r->codec() == codec) return r;
  }
  return nullptr;
}

}  // namespace

void Conn::DropTracks() {
  std::vector<std::shared_ptr<core::Receiver>> receivers;
  std::vector<std::shared_ptr<core::Sender>> senders;
  {
    std::lock_guard lock(conn_mu_);
    receivers.swap(receivers_);
    senders.swap(senders_);
  }
  impl_->receivers_gen++;
  for (const auto& r : receivers) r->Close();
  for (const auto& s : senders) s->Close();
  std::lock_guard lock(impl_->mu);
  impl_->tracks.clear();
}

Result<std::shared_ptr<core::Receiver>> Conn::GetTrack(const core::MediaPtr& media,
                                                       const core::CodecPtr& codec) {
  if (auto r = FindReceiver(GetReceivers(), codec)) return r;
  switch (static_cast<core::Mode>(mode())) {
    case core::Mode::kActiveProducer: {
      // A request for a track that another one is setting up waits for it and shares its
      // receiver: one SETUP, one receiver.
      auto self = shared_from_this();
      auto out = std::make_shared<std::shared_ptr<core::Receiver>>();
      auto existing = [self, out, codec] {
        *out = FindReceiver(self->GetReceivers(), codec);
        return *out != nullptr;
      };
      auto attach = [self, out, media, codec](uint8_t channel) {
        *out = self->AddReceiver(media, codec, channel);
      };
      Status s = RunBlocking(impl_->strand, Impl::SetupInTurn(self, media, existing, attach));
      if (!s.ok()) return s.error();
      if (!*out) return NotConnected();
      return *out;
    }
    case core::Mode::kPassiveConsumer: {
      uint8_t channel;
      {
        std::lock_guard lock(conn_mu_);
        channel = RtpChannel(senders_.size());
      }
      return AddReceiver(media, codec, channel);
    }
    default: return Error("rtsp: wrong mode for GetTrack");
  }
}

Status Conn::AddTrack(const core::MediaPtr& media, const core::CodecPtr& codec,
                      const std::shared_ptr<core::Receiver>& track) {
  const auto m = static_cast<core::Mode>(mode());
  if (m != core::Mode::kActiveProducer && m != core::Mode::kPassiveConsumer) {
    return Error("rtsp: wrong mode for AddTrack");
  }
  auto attach = [this, m, media, track](uint8_t channel, core::CodecPtr sender_codec) {
    auto sender = core::NewSender(media, sender_codec);
    auto out = std::make_shared<TrackOut>();
    out->sender = sender;
    core::HandlerFunc handler = impl_->PacketWriter(
        impl_, *track->codec(), channel, sender_codec->PayloadType, PacketSize, out->writer);
    if (m == core::Mode::kActiveProducer && track->codec()->Name == "PCMA") {
      handler = pcm::RepackG711(true, std::move(handler));
    }
    sender->Handler = std::move(handler);
    {
      std::lock_guard lock(impl_->mu);
      impl_->tracks.push_back(out);
    }
    std::weak_ptr<Conn> weak = weak_from_this();
    auto notify = [weak] {
      if (auto c = weak.lock()) {
        if (auto link = c->impl_->CurrentLink()) link->Notify();
      }
    };
    auto gate = std::make_shared<WakeGate>();
    if (track->codec()->IsRTP() && track->codec()->IsVideo()) {
      // Set before the receiver can offer to it.
      sender->Input = [offer = std::move(sender->Input), gate, notify](const core::PacketPtr& p) {
        {
          OfferingTo guard(gate.get());
          offer(p);
        }
        if (!gate->due.load(std::memory_order_acquire)) return;
        if (!p->Marker && gate->held.fetch_add(1) + 1 < WakeGate::kMaxHeld) return;
        gate->held = 0;
        if (gate->due.exchange(false)) notify();
      };
    }
    sender->Bind(*track);
    // This connection's writer drains the sender: its frames and the messages leave in order.
    sender->Pull([gate, notify] {
      if (OfferingTo::current == gate.get()) {
        gate->due.store(true, std::memory_order_release);
        return;
      }
      notify();
    });
    AddSender(sender);
  };
  if (m == core::Mode::kActiveProducer) {
    // The back channel is set up in the client's turn, and attached before the turn ends so
    // that a reconnect after it sets it up again.
    return RunBlocking(impl_->strand,
                       Impl::SetupInTurn(shared_from_this(), media, nullptr,
                                         [attach, codec](uint8_t ch) { attach(ch, codec); }));
  }
  core::CodecPtr sender_codec = track->codec()->Clone();
  uint8_t channel;
  {
    std::lock_guard lock(conn_mu_);
    const size_t n = senders_.size();
    sender_codec->PayloadType = static_cast<uint8_t>(96 + n);
    channel = RtpChannel(n);
  }
  attach(channel, std::move(sender_codec));
  return {};
}

}  // namespace vidaro::rtsp
