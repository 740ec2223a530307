// A TURN client fed whatever a server might send (answers to its own transactions, refusals,
// ChannelData, Data indications), with the clock moving and data sent to peers in between.
#include "fuzz_input.h"
#include "relay/pkg/rtc/turn.h"

using namespace vidaro::rtc;

// Drives one client through a series of steps, each an op byte and a clock advance of 0 to 255
// seconds. The low two bits of op pick a send, a tick, raw bytes or a built reply. Replies take
// their transaction ids from requests the send hook recorded, so they can match what the client
// asked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // Declared before the client and so destroyed after it, since the send hook refers to it.
  std::vector<stun::TxId> txs;
  TurnClient::Hooks hooks;
  hooks.send = [&](std::vector<uint8_t> b) {
    if (auto m = stun::Parse(b); m && txs.size() < 64) txs.push_back(m->tx());
  };
  TurnClient client({"user", "pass"}, hooks);
  auto now = TurnClient::Clock::time_point{} + std::chrono::hours(1);
  client.Start(now);
  const auto key = stun::LongTermKey("user", "realm", "pass");
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    now += std::chrono::seconds(in.Byte());
    if (op % 4 == 0) {
      Address peer;
      peer.ip = {127, 0, 0, 1};
      peer.port = static_cast<uint16_t>(6000 + (in.Byte() & 7));
      client.SendTo(peer, in.Take(in.Byte()), now);
    } else if (op % 4 == 1) {
      client.Tick(now);
    } else if (op % 4 == 2) {
      const auto raw = in.Take(in.U16() % 512);
      client.Handle(raw, now, [](const Address&, std::span<const uint8_t>) {});
    } else if (!txs.empty()) {
      // Ids stay listed after use, so one request can be answered twice.
      const stun::TxId tx = txs[in.Byte() % txs.size()];
      const uint16_t method = static_cast<uint16_t>(in.Byte() % 10);
      // For example, op 0x93 builds a signed error: 0x93 % 4 is 3, and bits 0x10 and 0x80 are set.
      stun::Builder b(method, op & 0x10 ? stun::Class::kError : stun::Class::kSuccess, tx);
      if (op & 0x10)
        b.AddError(in.Byte() & 1 ? 401 : 438, "x")
            .AddText(stun::kRealm, "realm")
            .AddText(stun::kNonce, "n");
      if (op & 0x20) {
        Address a;
        a.ip = {127, 0, 0, 1};
        a.port = in.U16();
        b.AddXorAddress(stun::kXorRelayedAddress, a).AddXorAddress(stun::kXorMappedAddress, a);
      }
      if (op & 0x40) b.AddU32(stun::kLifetime, in.U16());
      // Added last, since the integrity value covers the attributes before it.
      if (op & 0x80) b.AddIntegrity(key);
      auto bytes = b.Take();
      client.Handle(bytes, now, [](const Address&, std::span<const uint8_t>) {});
    }
  }
  client.Close();
  return 0;
}
