// An ICE agent fed checks and answers that carry the right integrity but fuzzed everything
// else (addresses, roles, tie-breakers, priorities, transaction ids, extra attributes), with
// the clock moving: it never breaks, and it never keeps more than its caps.
#include <set>

#include "fuzz_input.h"
#include "relay/pkg/rtc/ice_agent.h"

using namespace vidaro::rtc;

// Drives one agent through a loop in which an op byte picks the step: add a remote candidate,
// deliver a request, deliver an answer, or tick the clock. The send hook collects the addresses
// the agent checks and the transaction ids it uses. Those ids feed later answers, and the
// addresses are counted against the cap at the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  IceAgentConfig cfg;
  cfg.local = {"localufrag", "localpasswordxxxxxxxxxxx"};
  cfg.controlling = in.Byte() & 1;
  cfg.tie_breaker = 1 + in.Byte();
  cfg.max_remote_candidates = 8;
  cfg.max_pairs = 8;
  std::set<Address> checked;
  std::vector<stun::TxId> sent_tx;
  IceAgent::Hooks hooks;
  // The hook refers to checked and sent_tx, which are declared before the agent and so outlive it.
  hooks.send = [&](int, const Address& to, std::vector<uint8_t> b) {
    auto m = stun::Parse(b);
    fuzz::Check(m.has_value(), "agent wrote a message that does not read");
    if (m->cls() == stun::Class::kRequest) {
      checked.insert(to);
      if (sent_tx.size() < 64) sent_tx.push_back(m->tx());
    }
  };
  IceAgent agent(cfg, hooks);
  agent.AddLocalCandidate(
      {.foundation = "1", .priority = 2130706431, .address = "10.0.0.1", .port = 1000}, 1);
  agent.SetRemoteCredentials("remoteufrag", "remotepasswordxxxxxxxxx");
  auto now = Clock::time_point{} + std::chrono::hours(1);
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    Address from;
    // Sixteen addresses and sixteen ports give 256 possible remotes, enough to repeat some and to
    // overrun the cap of 8.
    from.ip = {10, 0, 1, static_cast<uint8_t>(in.Byte() & 15)};
    from.port = static_cast<uint16_t>(1000 + (in.Byte() & 15));
    now += std::chrono::milliseconds(in.Byte() * 20);
    if (op % 4 == 0) {
      Candidate c{.foundation = std::to_string(in.Byte()),
                  .priority = 1u + in.U16(),
                  .address = from.Ip(),
                  .port = from.port};
      agent.AddRemoteCandidate(c);
      continue;
    }
    if (op % 4 == 3) {
      agent.Tick(now);
      continue;
    }
    const bool request = op % 4 == 1;
    stun::TxId tx = stun::NewTxId();
    // An answer borrows the id of an earlier request so that it can match a check; before any
    // request it keeps the fresh id.
    if (!request && !sent_tx.empty()) tx = sent_tx[in.Byte() % sent_tx.size()];
    stun::Builder b(stun::kBinding,
                    request ? stun::Class::kRequest
                            : (in.Byte() & 1 ? stun::Class::kSuccess : stun::Class::kError),
                    tx);
    if (request) b.AddText(stun::kUsername, "localufrag:remoteufrag");
    const uint8_t attrs = in.Byte() % 6;
    for (uint8_t i = 0; i < attrs; ++i) {
      const uint16_t type = in.U16();
      b.Add(type, in.Take(in.Byte() % 24));
    }
    if (!request) b.AddError(400 + in.Byte() % 100, "x");
    // High bits of op choose the role and nomination: 0x51 is a request with the controlled
    // attribute and the use-candidate flag.
    if (op & 0x10) b.AddU64(op & 0x20 ? stun::kIceControlling : stun::kIceControlled, in.Byte());
    if (op & 0x40) b.AddFlag(stun::kUseCandidate);
    // The receiver's password signs a request and the answerer's signs the answer, so the key
    // changes with direction.
    b.AddIntegrity(stun::KeyOf(request ? "localpasswordxxxxxxxxxxx" : "remotepasswordxxxxxxxxx"))
        .AddFingerprint();
    auto bytes = b.Take();
    auto m = stun::Parse(bytes);
    if (m) agent.HandleStun(1, from, *m, now);
    (void)agent.Selected();
  }
  agent.Tick(now + std::chrono::seconds(40));
  fuzz::Check(checked.size() <= 8, "checked more remotes than the cap");
  return 0;
}
