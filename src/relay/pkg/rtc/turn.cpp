// The TURN client: allocate, authenticate, permissions, channels, refreshes and the data.
#include "relay/pkg/rtc/turn.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace vidaro::rtc {
namespace {

// Runs a TURN allocation as a state machine without sockets or timers of its own. Received
// datagrams enter through Handle, outgoing ones leave through the send hook, and the owner passes
// in the time and calls Tick for retransmissions and renewals. Requests wait in pending_ under
// their transaction id until Handle matches an answer, which then updates the allocation, peers_
// or the credentials. SendTo depends on that state: it needs a relayed address and picks the
// framing by whether the peer's channel is bound.
constexpr auto kPermissionLifetime = std::chrono::seconds(300);
constexpr auto kChannelLifetime = std::chrono::seconds(600);
constexpr auto kRefreshEarly = std::chrono::seconds(60);

}  // namespace

TurnClient::TurnClient(Config config, Hooks hooks)
    : config_(std::move(config)), hooks_(std::move(hooks)) {}

// Final and reported once: later calls return at once, and Request, SendTo and Tick do nothing
// after it.
void TurnClient::Fail(std::string why) {
  if (failed_) return;
  failed_ = true;
  pending_.clear();
  if (hooks_.failed) hooks_.failed(std::move(why));
}

std::vector<uint8_t> TurnClient::Build(Kind kind, const stun::TxId& tx, const Address* peer,
                                       uint16_t channel, uint32_t lifetime) const {
  const uint16_t method = kind == Kind::kAllocate     ? stun::kAllocate
                          : kind == Kind::kRefresh    ? stun::kRefresh
                          : kind == Kind::kPermission ? stun::kCreatePermission
                                                      : stun::kChannelBind;
  stun::Builder b(method, stun::Class::kRequest, tx);
  if (kind == Kind::kAllocate) {
    // 17 is the IP protocol number of UDP; the other three bytes are reserved.
    const uint8_t udp[4] = {17, 0, 0, 0};
    b.Add(stun::kRequestedTransport, udp);
  }
  if (kind == Kind::kAllocate || kind == Kind::kRefresh) b.AddU32(stun::kLifetime, lifetime);
  // The channel number fills the upper 16 bits and the rest stays zero: 0x4000 is sent as
  // 0x40000000.
  if (kind == Kind::kChannel) b.AddU32(stun::kChannelNumber, uint32_t{channel} << 16);
  if (peer) b.AddXorAddress(stun::kXorPeerAddress, *peer);
  // There is no key until a challenge has supplied realm and nonce, so the first Allocate goes out
  // without credentials. Integrity follows the attributes it has to cover.
  if (!key_.empty()) {
    b.AddText(stun::kUsername, config_.username)
        .AddText(stun::kRealm, realm_)
        .AddText(stun::kNonce, nonce_)
        .AddIntegrity(key_);
  }
  b.AddFingerprint();
  return b.Take();
}

void TurnClient::Request(Kind kind, const Address* peer, uint16_t channel, Clock::time_point now) {
  if (failed_) return;
  Transaction t;
  t.kind = kind;
  if (peer) t.peer = *peer;
  t.channel = channel;
  const stun::TxId tx = stun::NewTxId();
  // The encoded bytes are kept so that Tick resends them unchanged under the same id.
  t.bytes = Build(kind, tx, peer, channel, closed_ ? 0 : config_.lifetime);
  // Handle needs to know this later: it decides whether a 401 is a first challenge or a refusal,
  // and whether a success must carry valid integrity.
  t.authenticated = !key_.empty();
  t.sent = 1;
  t.rto = config_.rto;
  t.next = now + t.rto;
  if (hooks_.send) hooks_.send(t.bytes);
  pending_[tx] = std::move(t);
}

void TurnClient::Start(Clock::time_point now) { Request(Kind::kAllocate, nullptr, 0, now); }

void TurnClient::Handle(std::span<const uint8_t> p, Clock::time_point now,
                        const std::function<void(const Address&, std::span<const uint8_t>)>& data) {
  // STUN messages start with two zero bits, so this range of first bytes cannot be confused with
  // them. The bytes 40 00 00 05 announce 5 bytes on channel 0x4000; anything beyond that length is
  // ignored as padding.
  if (p.size() >= 4 && p[0] >= 0x40 && p[0] <= 0x4f) {  // ChannelData
    const uint16_t number = static_cast<uint16_t>((p[0] << 8) | p[1]);
    const size_t len = static_cast<size_t>((p[2] << 8) | p[3]);
    if (len > p.size() - 4) return;
    auto c = channels_.find(number);
    if (c != channels_.end() && data) data(c->second, p.subspan(4, len));
    return;
  }
  auto m = stun::Parse(p);
  if (!m) return;
  if (m->cls() == stun::Class::kIndication && m->method() == stun::kDataMethod) {
    auto peer = m->XorAddress(stun::kXorPeerAddress);
    const stun::Attribute* d = m->Find(stun::kData);
    // Indications match no request, so data is passed on only for peers that SendTo has already
    // registered.
    if (peer && d && peers_.count(*peer) && data) data(*peer, d->value);
    return;
  }
  auto it = pending_.find(m->tx());
  if (it == pending_.end()) return;
  // Moved out before erasing, because the handling below may add to pending_ through Request or
  // clear it through Fail. A duplicate answer then finds no entry and is dropped.
  Transaction t = std::move(it->second);
  pending_.erase(it);
  // Answers prove themselves with the key; refusals may not (a wrong password cannot).
  if (m->cls() == stun::Class::kSuccess && t.authenticated && !m->CheckIntegrity(key_)) {
    pending_[m->tx()] = std::move(t);  // not from the server: keep waiting
    return;
  }
  if (m->cls() == stun::Class::kError) {
    auto err = m->Error();
    const int code = err ? err->code : 0;
    auto realm = m->Text(stun::kRealm);
    auto nonce = m->Text(stun::kNonce);
    // A 401 is retried only if the request had no credentials; a second one means they were
    // refused, and retrying would loop. A 438 means the nonce went stale, so the request is
    // repeated with the new one, keeping the old realm if none came.
    if ((code == 401 && !t.authenticated) || code == 438) {
      if (!nonce || (code == 401 && !realm) || nonce->size() > 763 ||
          (realm && realm->size() > 763)) {
        return Fail("turn: allocate refused");
      }
      if (realm) realm_ = std::string(*realm);
      nonce_ = std::string(*nonce);
      key_ = stun::LongTermKey(config_.username, realm_, config_.password);
      if (t.kind == Kind::kRefresh && closed_) return;
      // The retry is a new transaction with its own id. `t` is a local, so the peer pointer stays
      // valid while Request changes pending_.
      Request(t.kind, t.kind == Kind::kPermission || t.kind == Kind::kChannel ? &t.peer : nullptr,
              t.channel, now);
      return;
    }
    // Without the allocation nothing works, so these errors end the client. A refused permission
    // only clears the flag so that the next SendTo asks again, and a refused channel leaves the
    // peer on Send indications.
    if (t.kind == Kind::kAllocate || t.kind == Kind::kRefresh) {
      if (closed_) return;
      return Fail("turn: " + std::string(t.kind == Kind::kAllocate ? "allocate" : "refresh") +
                  " failed: " + std::to_string(code));
    }
    if (t.kind == Kind::kPermission) peers_[t.peer].permission_asked = false;
    return;
  }
  if (m->cls() != stun::Class::kSuccess) return;
  switch (t.kind) {
    case Kind::kAllocate: {
      auto relayed = m->XorAddress(stun::kXorRelayedAddress);
      auto mapped = m->XorAddress(stun::kXorMappedAddress);
      if (!relayed) return Fail("turn: allocate answer without a relayed address");
      relayed_ = *relayed;
      // A missing lifetime counts as 600 seconds, which puts the refresh at 540. The lower bound
      // of 120 keeps the refresh at least 60 seconds ahead.
      const uint32_t life = std::clamp<uint32_t>(m->U32(stun::kLifetime).value_or(600), 120, 3600);
      refresh_at_ = now + std::chrono::seconds(life) - kRefreshEarly;
      if (hooks_.allocated) hooks_.allocated(*relayed, mapped.value_or(Address{}));
      break;
    }
    case Kind::kRefresh: {
      const uint32_t life = std::clamp<uint32_t>(m->U32(stun::kLifetime).value_or(600), 120, 3600);
      refresh_at_ = now + std::chrono::seconds(life) - kRefreshEarly;
      break;
    }
    case Kind::kPermission:
      peers_[t.peer].permission_until = now + kPermissionLifetime;
      break;
    case Kind::kChannel: {
      auto& ps = peers_[t.peer];
      ps.channel_bound = true;
      ps.channel_until = now + kChannelLifetime;
      ps.permission_until = now + kPermissionLifetime;  // a channel installs a permission too
      break;
    }
  }
}

void TurnClient::SendTo(const Address& peer, std::span<const uint8_t> bytes,
                        Clock::time_point now) {
  // The 64 bytes held back leave room for the STUN attributes around the data within a 16-bit
  // length.
  if (!relayed_ || failed_ || closed_ || bytes.size() > 0xffff - 64) return;
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= config_.max_peers) return;
    it = peers_.emplace(peer, PeerState{}).first;
  }
  PeerState& ps = it->second;
  // The first packet to a peer requests a permission and a channel but does not wait for them. It
  // leaves at once as a Send indication, which the server may drop until the permission exists.
  if (!ps.permission_asked) {
    ps.permission_asked = true;
    Request(Kind::kPermission, &peer, 0, now);
    // Numbers are handed out once and not reused. When they run out, further peers stay on Send
    // indications.
    if (next_channel_ <= 0x4ffe) {
      ps.channel = next_channel_++;
      channels_[ps.channel] = peer;
      Request(Kind::kChannel, &peer, ps.channel, now);
    }
  }
  if (ps.channel_bound) {
    std::vector<uint8_t> frame(4 + bytes.size());
    // Four bytes of framing instead of a whole STUN message: 300 bytes on channel 0x4001 start
    // with 40 01 01 2c.
    frame[0] = static_cast<uint8_t>(ps.channel >> 8);
    frame[1] = static_cast<uint8_t>(ps.channel);
    frame[2] = static_cast<uint8_t>(bytes.size() >> 8);
    frame[3] = static_cast<uint8_t>(bytes.size());
    std::memcpy(frame.data() + 4, bytes.data(), bytes.size());
    if (hooks_.send) hooks_.send(std::move(frame));
    return;
  }
  // An indication gets no answer, so its id is not recorded in pending_.
  stun::Builder b(stun::kSend, stun::Class::kIndication, stun::NewTxId());
  b.AddXorAddress(stun::kXorPeerAddress, peer).Add(stun::kData, bytes);
  if (hooks_.send) hooks_.send(b.Take());
}

TurnClient::Clock::time_point TurnClient::Tick(Clock::time_point now) {
  if (failed_) return kNever;
  Clock::time_point wake = kNever;
  for (auto it = pending_.begin(); it != pending_.end();) {
    Transaction& t = it->second;
    if (now >= t.next) {
      // The count includes the first send. With 3 transmissions and an rto of 500 ms, packets
      // leave at 0, 500 and 1500 ms, and the request is given up at 3500.
      if (t.sent >= config_.max_transmissions) {
        // Copied because the erase destroys the element that `t` refers to.
        const Kind k = t.kind;
        it = pending_.erase(it);
        if (k == Kind::kAllocate || (k == Kind::kRefresh && !closed_)) {
          Fail("turn: no answer from the server");
          // Fail has cleared pending_, so the iterator is no longer valid and the loop must not go
          // on.
          return kNever;
        }
        continue;
      }
      ++t.sent;
      t.rto *= 2;
      t.next = now + t.rto;
      if (hooks_.send) hooks_.send(t.bytes);
    }
    wake = std::min(wake, t.next);
    ++it;
  }
  if (!relayed_ || closed_) return wake;
  if (now >= refresh_at_) {
    // Moving the time forward keeps the following ticks from sending another refresh while this
    // one is unanswered.
    refresh_at_ = now + std::chrono::seconds(30);  // until the answer sets it
    Request(Kind::kRefresh, nullptr, 0, now);
  }
  wake = std::min(wake, refresh_at_);
  // Request changes pending_ but not peers_, so this iteration stays valid. A zero
  // permission_until means none was granted yet and there is nothing to renew; otherwise renewal
  // falls due 240 seconds after a permission is granted and 540 after a channel is bound.
  for (auto& [peer, ps] : peers_) {
    const Address a = peer;
    if (ps.permission_until != Clock::time_point{} && now >= ps.permission_until - kRefreshEarly) {
      ps.permission_until = now + kRefreshEarly;  // until the answer
      Request(Kind::kPermission, &a, 0, now);
    }
    if (ps.channel_bound && now >= ps.channel_until - kRefreshEarly) {
      ps.channel_until = now + kRefreshEarly;
      Request(Kind::kChannel, &a, ps.channel, now);
    }
    if (ps.permission_until != Clock::time_point{})
      wake = std::min(wake, ps.permission_until - kRefreshEarly);
    if (ps.channel_bound) wake = std::min(wake, ps.channel_until - kRefreshEarly);
  }
  return wake;
}

void TurnClient::Close() {
  if (closed_) return;
  closed_ = true;
  if (relayed_ && !failed_) {
    stun::TxId tx = stun::NewTxId();
    // A lifetime of 0 releases the allocation on the server. It is sent once and not tracked, and
    // it must be built before the key is wiped below.
    if (hooks_.send) hooks_.send(Build(Kind::kRefresh, tx, nullptr, 0, 0));
  }
  pending_.clear();
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(config_.password.data(), config_.password.size());
}

}  // namespace vidaro::rtc
