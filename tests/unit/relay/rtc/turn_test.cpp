/*
 * Drives a TurnClient with no socket and no real clock. Hooks collect what the client sends; the
 * tests parse those requests, answer them through Handle, and move time by changing `now` and
 * calling Tick. Requests are taken in the order they were sent, so a test must take each one
 * before the next. Every test but the silent-server one first walks through the allocation.
 */
#include "relay/pkg/rtc/turn.h"

#include <gtest/gtest.h>

#include <deque>

namespace vidaro::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = TurnClient::Clock;

// A scripted server: reads what the client sent and answers as a TURN server would.
struct Script {
  std::deque<std::vector<uint8_t>> sent;
  std::optional<Address> relayed;
  std::string failed;
  std::vector<std::pair<Address, std::vector<uint8_t>>> data;
  std::unique_ptr<TurnClient> client;
  // Starts an hour past the clock's zero, so a default-made time point lies in the past.
  Clock::time_point now = Clock::time_point{} + 1h;
  // Must match the user and password given to the client and the realm sent in Refuse, or no
  // signature agrees.
  const std::vector<uint8_t> key = stun::LongTermKey("user", "realm", "pass");

  Script() {
    // The hooks hold `this`, so a Script must stay where it was made; helpers take it by
    // reference.
    TurnClient::Hooks h;
    h.send = [this](std::vector<uint8_t> b) { sent.push_back(std::move(b)); };
    h.allocated = [this](const Address& r, const Address&) { relayed = r; };
    h.failed = [this](std::string e) { failed = std::move(e); };
    client = std::make_unique<TurnClient>(TurnClient::Config{"user", "pass"}, h);
  }
  std::vector<uint8_t> Take() {
    EXPECT_FALSE(sent.empty());
    // EXPECT does not stop the test, and front() on an empty deque is undefined.
    if (sent.empty()) return {};
    auto b = std::move(sent.front());
    sent.pop_front();
    return b;
  }
  void Answer(const std::vector<uint8_t>& b) {
    client->Handle(b, now, [this](const Address& a, std::span<const uint8_t> d) {
      data.emplace_back(a, std::vector<uint8_t>(d.begin(), d.end()));
    });
  }
  // The success answer to a request, signed with the long-term key.
  void Succeed(const stun::Message& req, std::function<void(stun::Builder&)> add = {}) {
    stun::Builder b(req.method(), stun::Class::kSuccess, req.tx());
    if (add) add(b);
    Answer(b.AddIntegrity(key).AddFingerprint().Take());
  }
  // Goes out without integrity: the client needs the realm and nonce in this very answer before it
  // can sign.
  void Refuse(const stun::Message& req, int code, const char* nonce) {
    stun::Builder b(req.method(), stun::Class::kError, req.tx());
    b.AddError(code, "no").AddText(stun::kRealm, "realm").AddText(stun::kNonce, nonce);
    Answer(b.AddFingerprint().Take());
  }
};

const Address kRelayed = *Address::Parse("127.0.0.1", 50000);
const Address kPeer = *Address::Parse("127.0.0.1", 6000);

// Start sends a bare request, the 401 brings realm and nonce, and the signed second request gets a
// relayed address for 600 seconds. A failed ASSERT leaves only this helper.
void Allocate(Script& s) {
  s.client->Start(s.now);
  auto first = s.Take();
  auto m = stun::Parse(first);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method(), stun::kAllocate);
  EXPECT_FALSE(m->Has(stun::kMessageIntegrity));
  s.Refuse(*m, 401, "n1");
  auto second = s.Take();
  auto a = stun::Parse(second);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Text(stun::kNonce), "n1");
  EXPECT_TRUE(a->CheckIntegrity(s.key));
  s.Succeed(*a, [](stun::Builder& b) {
    b.AddXorAddress(stun::kXorRelayedAddress, kRelayed)
        .AddXorAddress(stun::kXorMappedAddress, *Address::Parse("127.0.0.1", 40000))
        .AddU32(stun::kLifetime, 600);
  });
  ASSERT_EQ(s.relayed, kRelayed);
}

TEST(TurnClient, RefreshesThroughAStaleNonce) {
  Script s;
  Allocate(s);
  EXPECT_TRUE(s.sent.empty());
  // With a lifetime of 600 seconds nothing is due at 539, while at 541 the refresh must be out, so
  // the client renews about a minute ahead.
  s.now += 539s;
  s.client->Tick(s.now);
  EXPECT_TRUE(s.sent.empty());
  s.now += 2s;
  s.client->Tick(s.now);
  auto refresh = s.Take();
  auto r = stun::Parse(refresh);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method(), stun::kRefresh);
  // A stale nonce is no failure: the client has to repeat the refresh at once with the new one.
  s.Refuse(*r, 438, "n2");
  auto again = s.Take();
  auto r2 = stun::Parse(again);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Text(stun::kNonce), "n2");
  s.Succeed(*r2, [](stun::Builder& b) { b.AddU32(stun::kLifetime, 600); });
  // The answered refresh starts a new lifetime, so ten seconds later nothing is due.
  s.now += 10s;
  s.client->Tick(s.now);
  EXPECT_TRUE(s.sent.empty());
  EXPECT_TRUE(s.failed.empty());
}

TEST(TurnClient, PeersGetPermissionsThenChannels) {
  Script s;
  Allocate(s);
  const std::vector<uint8_t> hello = {1, 2, 3};
  // The first send to a new peer gives three messages in this order: permission, channel bind, and
  // the data itself as an indication, since no channel is confirmed yet.
  s.client->SendTo(kPeer, hello, s.now);
  auto perm_bytes = s.Take();  // a message reads its bytes in place: keep them
  auto perm = stun::Parse(perm_bytes);
  auto chan_bytes = s.Take();
  auto chan = stun::Parse(chan_bytes);
  auto ind_bytes = s.Take();
  auto ind = stun::Parse(ind_bytes);
  ASSERT_TRUE(perm && chan && ind);
  EXPECT_EQ(perm->method(), stun::kCreatePermission);
  EXPECT_EQ(perm->XorAddress(stun::kXorPeerAddress), kPeer);
  EXPECT_EQ(chan->method(), stun::kChannelBind);
  EXPECT_EQ(ind->cls(), stun::Class::kIndication);
  EXPECT_EQ(ind->Find(stun::kData)->value.size(), 3u);
  s.Succeed(*perm);
  s.Succeed(*chan);
  s.client->SendTo(kPeer, hello, s.now);
  const auto frame = s.Take();
  // The channel number is the upper half of the 32-bit value: 0x40000000 gives 0x4000.
  const uint16_t channel = static_cast<uint16_t>(*chan->U32(stun::kChannelNumber) >> 16);
  // Once bound, data travels as channel, length and payload: 3 bytes become 7, with no padding.
  EXPECT_EQ(frame, (std::vector<uint8_t>{static_cast<uint8_t>(channel >> 8),
                                         static_cast<uint8_t>(channel), 0, 3, 1, 2, 3}));

  // Data back: ChannelData of the bound channel, a Data indication from a known peer; lengths
  // beyond the datagram and strangers are dropped.
  s.Answer({static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(channel), 0, 2, 9, 9});
  s.Answer({static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(channel), 0, 9, 9, 9});
  s.Answer({0x4f, 0xff, 0, 1, 7});
  // The stranger has the peer's IP and differs only in the port, so the port has to count as well.
  for (const Address& from : {kPeer, *Address::Parse("127.0.0.1", 7000)}) {
    stun::Builder d(stun::kDataMethod, stun::Class::kIndication, stun::NewTxId());
    const uint8_t payload[] = {5};
    s.Answer(d.AddXorAddress(stun::kXorPeerAddress, from).Add(stun::kData, payload).Take());
  }
  ASSERT_EQ(s.data.size(), 2u);
  EXPECT_EQ(s.data[0], (std::pair{kPeer, std::vector<uint8_t>{9, 9}}));
  EXPECT_EQ(s.data[1], (std::pair{kPeer, std::vector<uint8_t>{5}}));

  // Permissions and channels are renewed before they lapse.
  s.sent.clear();
  // A TURN permission lasts 300 seconds, so at 241 there is still time to renew it.
  s.now += 241s;
  s.client->Tick(s.now);
  bool renewed = false;
  for (const auto& b : s.sent) {
    auto m = stun::Parse(b);
    renewed |= m && m->method() == stun::kCreatePermission;
  }
  EXPECT_TRUE(renewed);
}

TEST(TurnClient, SilentServerFails) {
  Script s;
  s.client->Start(s.now);
  // Up to 20 minutes in steps of one; the loop ends as soon as the client gives up.
  for (int i = 0; i < 20 && s.failed.empty(); ++i) {
    s.now += 60s;
    s.client->Tick(s.now);
  }
  EXPECT_FALSE(s.failed.empty());
  // The error text may end up in logs, so it must not carry the password.
  EXPECT_EQ(s.failed.find("pass"), std::string::npos);
  EXPECT_FALSE(s.relayed);
}

}  // namespace
}  // namespace vidaro::rtc
