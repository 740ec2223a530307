/*
 * Runs ICE agents against each other, or against handmade messages, with no sockets and no real
 * waiting. Wire owns the clock and a queue of datagrams: an agent's send hook queues bytes,
 * Deliver parses them and hands them to the other agent, and Tick tells when that agent wants to
 * run next. The tests cover role conflicts, learned remotes, deadlines, lost consent, refused
 * checks and the caps on remotes and pairs. Both peers must be set up with Make before RunUntil,
 * which ticks both.
 */
#include "relay/pkg/rtc/ice_agent.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace vidaro::rtc {
namespace {

using namespace std::chrono_literals;

Address Addr(const char* ip, uint16_t port) { return *Address::Parse(ip, port); }

// Builds a UDP host candidate. A priority of 0 stands for "not given" and is replaced by the
// computed one.
Candidate Host(const Address& a, uint32_t priority = 0) {
  Candidate c;
  c.address = a.Ip();
  c.port = a.port;
  c.foundation = CandidateFoundation(CandidateType::kHost, c.address, Protocol::kUdp);
  c.priority = priority
                   ? priority
                   : CandidatePriority(CandidateType::kHost, Protocol::kUdp, TcpType::kNone, 65535);
  return c;
}

// Two agents on a simulated wire with a fake clock: datagrams arrive 1 ms after they leave,
// through an optional address rewrite (a NAT) and an optional drop switch.
class Wire {
 public:
  // One side of the wire, with what its hooks reported: each state in order and the latest
  // selected pair. wake is the time at which its agent is to be ticked next.
  struct Peer {
    std::unique_ptr<IceAgent> agent;
    Address host;
    std::vector<TransportState> states;
    std::optional<CandidatePair> selected;
    Clock::time_point wake{};
  };

  Peer a, b;
  std::map<Address, Address> nat_out;  // private -> public
  bool drop = false;
  Clock::time_point now = Clock::time_point{} + 1h;
  // Counts delivered messages that are not requests, error responses included, for both directions
  // together.
  int responses = 0;

  // The hooks keep references to this Wire and to p, so neither may move while the agent lives.
  void Make(Peer& p, const Address& host, IceAgentConfig cfg) {
    p.host = host;
    if (cfg.local.ufrag.empty()) cfg.local = NewIceCredentials();
    IceAgent::Hooks h;
    h.send = [this, &p](int, const Address& to, std::vector<uint8_t> bytes) {
      Address from = p.host;
      // The sender's address is rewritten on the way out, so the receiver sees only the public
      // side of the NAT.
      if (auto n = nat_out.find(from); n != nat_out.end()) from = n->second;
      queue_.push_back({now + 1ms, from, to, std::move(bytes)});
    };
    h.state = [&p](TransportState s) { p.states.push_back(s); };
    h.selected = [&p](const CandidatePair& pair, int, const Address&) { p.selected = pair; };
    p.agent = std::make_unique<IceAgent>(cfg, h);
    // The 1 is the path number: Deliver passes the same one to HandleStun, and a test closes it
    // with RemovePath.
    p.agent->AddLocalCandidate(Host(host), 1);
  }

  // Gives both sides the other's credentials. The flags choose who hears of whose candidate: with
  // a_to_b false, b is not told where a is.
  void Exchange(bool a_to_b = true, bool b_to_a = true) {
    a.agent->SetRemoteCredentials(b.agent->local_credentials().ufrag,
                                  b.agent->local_credentials().pwd);
    b.agent->SetRemoteCredentials(a.agent->local_credentials().ufrag,
                                  a.agent->local_credentials().pwd);
    if (a_to_b) b.agent->AddRemoteCandidate(Host(a.host));
    if (b_to_a) a.agent->AddRemoteCandidate(Host(b.host));
  }

  // Runs the clock until `done` or `limit` of simulated time has passed.
  template <class Done>
  bool RunUntil(Done done, std::chrono::milliseconds limit) {
    const auto end = now + limit;
    // Both agents are ticked in the first round, so changes that a test made between two runs are
    // noticed at once.
    a.wake = b.wake = now;
    while (now < end) {
      if (done()) return true;
      Clock::time_point next = std::min(a.wake, b.wake);
      for (const auto& d : queue_) next = std::min(next, d.at);
      // Jumps straight to the next wake or arrival. Capping it at end stops the loop even if no
      // agent wants to wake, and the outer max keeps time from going back.
      now = std::max(now, std::min(next, end));
      for (size_t i = 0; i < queue_.size();) {
        if (queue_[i].at <= now) {
          auto d = std::move(queue_[i]);
          // The datagram is taken out before delivery because the agent may answer at once, which
          // appends to queue_ and can move its elements. Such an answer is due 1 ms later, so this
          // pass leaves it in the queue.
          queue_.erase(queue_.begin() + static_cast<long>(i));
          Deliver(d);
        } else {
          ++i;
        }
      }
      // Ticks come after the deliveries, so an agent that has just received something acts on it
      // in the same round.
      if (a.wake <= now) a.wake = a.agent->Tick(now);
      if (b.wake <= now) b.wake = b.agent->Tick(now);
    }
    return done();
  }

 private:
  struct Datagram {
    Clock::time_point at;
    Address from, to;
    std::vector<uint8_t> bytes;
  };
  void Deliver(const Datagram& d) {
    // The switch is read on arrival, so datagrams already under way are lost too.
    if (drop) return;
    Address to = d.to;
    // The way back through the NAT: a public address is turned into the private one behind it.
    for (const auto& [inner, outer] : nat_out) {
      if (outer == to) to = inner;
    }
    // An address that belongs to neither host loses the datagram silently.
    Peer* p = to == a.host ? &a : to == b.host ? &b : nullptr;
    if (!p) return;
    auto m = stun::Parse(d.bytes);
    if (!m) return;
    if (m->cls() != stun::Class::kRequest) ++responses;
    p->agent->HandleStun(1, d.from, *m, now);
    // A message can change what the agent wants to do next, so its earlier wake time no longer
    // holds.
    p->wake = now;
  }
  std::vector<Datagram> queue_;
};

IceAgentConfig Cfg(bool controlling, std::chrono::milliseconds connect_timeout = 30s,
                   size_t max_remote = 64) {
  IceAgentConfig c;
  c.controlling = controlling;
  c.connect_timeout = connect_timeout;
  c.max_remote_candidates = max_remote;
  return c;
}

bool Connected(const Wire::Peer& p) { return p.agent->state() == TransportState::kConnected; }

TEST(IceAgent, BothRolesAgreeOnOnePair) {
  struct Case {
    const char* name;
    bool a_controlling, b_controlling;
  };
  // Exactly one side may control. When both start in the same role, the conflict has to be settled
  // during the checks.
  const Case cases[] = {{"offer_answer", true, false},
                        {"both_controlling", true, true},
                        {"both_controlled", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    w.Make(w.a, Addr("10.0.0.1", 1000), Cfg(c.a_controlling));
    w.Make(w.b, Addr("10.0.0.2", 2000), Cfg(c.b_controlling));
    w.Exchange();
    ASSERT_TRUE(w.RunUntil([&] { return Connected(w.a) && Connected(w.b); }, 5s));
    // Whatever the start, the roles must differ in the end.
    EXPECT_NE(w.a.agent->controlling(), w.b.agent->controlling());
    ASSERT_TRUE(w.a.selected && w.b.selected);
    EXPECT_EQ(w.a.selected->remote.port, 2000);
    EXPECT_EQ(w.b.selected->remote.port, 1000);
    EXPECT_EQ(w.a.states.front(), TransportState::kChecking);
  }
}

TEST(IceAgent, LearnsPeerReflexiveRemotes) {
  // a sits behind a NAT and b never hears of a's candidates: b learns a from its checks.
  Wire w;
  w.Make(w.a, Addr("10.0.0.1", 1000), Cfg(true));
  w.Make(w.b, Addr("10.0.0.2", 2000), Cfg(false));
  w.nat_out[Addr("10.0.0.1", 1000)] = Addr("203.0.113.1", 40000);
  w.Exchange(/*a_to_b=*/false, /*b_to_a=*/true);
  ASSERT_TRUE(w.RunUntil([&] { return Connected(w.a) && Connected(w.b); }, 5s));
  EXPECT_EQ(w.b.selected->remote.type, CandidateType::kPeerReflexive);
  EXPECT_EQ(w.b.selected->remote.address, "203.0.113.1");
  EXPECT_EQ(w.b.selected->remote.port, 40000);
}

TEST(IceAgent, DeadlinesEndInFailed) {
  {
    SCOPED_TRACE("silent peer");
    Wire w;
    w.Make(w.a, Addr("10.0.0.1", 1000), Cfg(true, 10s));
    w.Make(w.b, Addr("10.0.0.2", 2000), Cfg(false));
    w.Exchange();
    w.drop = true;
    const auto start = w.now;
    // Only a has the short deadline of 10 s; b keeps the default 30 s. The limit of 20 s leaves
    // room to see the failure, and the next check makes sure that it does not come early.
    ASSERT_TRUE(w.RunUntil([&] { return w.a.agent->state() == TransportState::kFailed; }, 20s));
    EXPECT_GE(w.now - start, 10s);
  }
  {
    SCOPED_TRACE("remote credentials never given");
    Wire w;
    w.Make(w.a, Addr("10.0.0.1", 1000), Cfg(true));
    w.Make(w.b, Addr("10.0.0.2", 2000), Cfg(false, 10s));
    // Only a learns the other side; b answers a's checks but can never check back.
    w.a.agent->SetRemoteCredentials(w.b.agent->local_credentials().ufrag,
                                    w.b.agent->local_credentials().pwd);
    w.a.agent->AddRemoteCandidate(Host(w.b.host));
    // A check that arrives is enough to leave "new", although b has no password for checks of its
    // own.
    ASSERT_TRUE(w.RunUntil([&] { return w.b.agent->state() == TransportState::kChecking; }, 5s));
    ASSERT_TRUE(w.RunUntil([&] { return w.b.agent->state() == TransportState::kFailed; }, 20s));
  }
  {
    SCOPED_TRACE("consent lost");
    Wire w;
    w.Make(w.a, Addr("10.0.0.1", 1000), Cfg(true));
    w.Make(w.b, Addr("10.0.0.2", 2000), Cfg(false));
    w.Exchange();
    ASSERT_TRUE(w.RunUntil([&] { return Connected(w.a) && Connected(w.b); }, 5s));
    // Consent keeps a quiet but present peer connected.
    const int before = w.responses;
    // False is the wanted result here: a stayed connected for the whole minute.
    ASSERT_FALSE(w.RunUntil([&] { return !Connected(w.a); }, 60s));
    // Without application data, only the consent checks can produce these answers.
    EXPECT_GT(w.responses, before + 10);
    w.drop = true;
    const auto lost = w.now;
    ASSERT_TRUE(w.RunUntil([&] { return w.a.agent->state() == TransportState::kFailed; }, 40s));
    // Consent runs out 30 s after the last answer, and that answer came before the drop, so the
    // wait from here cannot be much longer. The 100 ms allow for the timing of ticks.
    EXPECT_LE(w.now - lost, 30s + 100ms);
    EXPECT_GE(w.now - lost, 23s);  // the last answer came up to one consent interval before
    // The loss must be reported as disconnected before it becomes failed, in two separate steps.
    const std::vector<TransportState> tail(w.a.states.end() - 2, w.a.states.end());
    EXPECT_EQ(tail, (std::vector{TransportState::kDisconnected, TransportState::kFailed}));
  }
  {
    SCOPED_TRACE("selected path closed");
    Wire w;
    w.Make(w.a, Addr("10.0.0.1", 1000), Cfg(true));
    w.Make(w.b, Addr("10.0.0.2", 2000), Cfg(false));
    w.Exchange();
    ASSERT_TRUE(w.RunUntil([&] { return Connected(w.a) && Connected(w.b); }, 5s));
    w.b.agent->RemovePath(1);  // as when its TCP connection ends
    // Keeps a's further checks from reaching b, so that nothing can bring the connection back.
    w.drop = true;
    // No tick has run since the path was removed, so the state must change within RemovePath
    // itself.
    EXPECT_EQ(w.b.agent->state(), TransportState::kDisconnected);
    const auto lost = w.now;
    ASSERT_TRUE(w.RunUntil([&] { return w.b.agent->state() == TransportState::kFailed; }, 40s));
    EXPECT_GE(w.now - lost, 30s);
  }
}

TEST(IceAgent, DeadlineHoldsBeforeTheFirstCheck) {
  // A peer that goes before sending its first candidate, or whose offer has no credentials,
  // leaves the agent in "new": it must fail there at its deadline all the same.
  const struct {
    const char* name;
    bool credentials, candidate;
  } kCases[] = {{"nothing from the peer", false, false},
                {"credentials, no candidate", true, false},
                {"candidate, no credentials", false, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<TransportState> states;
    IceAgent::Hooks h;
    // Only the state hook is set: a check needs both a remote candidate and its password, and no
    // case gives both.
    h.state = [&](TransportState s) { states.push_back(s); };
    IceAgentConfig cfg = Cfg(false, 10s);
    cfg.local = NewIceCredentials();
    IceAgent agent(cfg, h);
    agent.AddLocalCandidate(Host(Addr("10.0.0.1", 1000)), 1);
    if (c.credentials) agent.SetRemoteCredentials("peer", "peerpasswordxxxxxxxxxxxx");
    if (c.candidate) agent.AddRemoteCandidate(Host(Addr("10.0.0.2", 2000)));
    const auto start = Clock::time_point{} + 1h;
    auto now = start;
    auto wake = agent.Tick(now);
    while (agent.state() != TransportState::kFailed && now - start < 60s) {
      // An agent without a wake time would be left alone by its caller and would never reach its
      // deadline.
      ASSERT_NE(wake, kNever) << "nothing would ever wake the agent again";
      // Moves on by at least 1 ms, so a wake time that is already past cannot keep the loop in
      // place.
      now = std::max(wake, now + 1ms);
      wake = agent.Tick(now);
    }
    // The failure must be the sole report, so the agent goes from new to failed without passing
    // through checking.
    EXPECT_EQ(states, std::vector{TransportState::kFailed});
    EXPECT_GE(now - start, 10s);
    EXPECT_LT(now - start, 11s);
  }
}

TEST(IceAgent, IgnoresChecksItCannotTrust) {
  Wire w;
  w.Make(w.a, Addr("10.0.0.1", 1000), Cfg(true));
  w.Make(w.b, Addr("10.0.0.2", 2000), Cfg(false));
  // a checks b with a wrong password and, separately, a wrong ufrag: b never answers.
  struct Case {
    const char* name;
    std::string ufrag, pwd;
  };
  const auto& bc = w.b.agent->local_credentials();
  const Case cases[] = {{"wrong password", bc.ufrag, bc.pwd + "x"},
                        {"unknown ufrag", "nobody", bc.pwd}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases run on the same wire, so the count starts again for each.
    w.responses = 0;
    w.a.agent->SetRemoteCredentials(c.ufrag, c.pwd);
    w.a.agent->AddRemoteCandidate(Host(w.b.host));
    // The condition is never true, so this just lets 2 s pass, enough for a's checks to reach b. b
    // has no remote credentials and sends no checks, so an answer could only be its own.
    w.RunUntil([] { return false; }, 2s);
    EXPECT_EQ(w.responses, 0);
    EXPECT_FALSE(w.b.selected);
  }
}

TEST(IceAgent, FloodOfCheckersStaysWithinCaps) {
  // Checks with the right password from a thousand addresses: each is answered, but only as
  // many remotes and pairs as the caps allow are kept and checked back.
  IceAgentConfig cfg = Cfg(false, 30s, 16);
  // Lower than the 16 remotes allowed, so the pair cap is the one that limits the checks sent
  // back.
  cfg.max_pairs = 8;
  std::vector<Address> checked;
  IceAgent::Hooks h;
  int answers = 0;
  h.send = [&](int, const Address& to, std::vector<uint8_t> b) {
    auto m = stun::Parse(b);
    if (m && m->cls() == stun::Class::kRequest) {
      // Repeats to the same address are left out, so the list counts distinct targets, not
      // requests.
      if (std::find(checked.begin(), checked.end(), to) == checked.end()) checked.push_back(to);
    } else {
      ++answers;
    }
  };
  cfg.local = NewIceCredentials();
  IceAgent agent(cfg, h);
  agent.AddLocalCandidate(Host(Addr("10.0.0.2", 2000)), 1);
  agent.SetRemoteCredentials("peer", "peerpasswordxxxxxxxxxxxx");
  auto now = Clock::time_point{} + 1h;
  for (int i = 0; i < 1000; ++i) {
    const Address from = Addr("10.1.0.1", static_cast<uint16_t>(1024 + i));
    // A check as the peer would send it: the username has the receiver's ufrag first, and the
    // integrity key comes from the receiver's password. The agent is controlled, so the
    // controlling attribute raises no role conflict.
    auto bytes = stun::Builder(stun::kBinding, stun::Class::kRequest, stun::NewTxId())
                     .AddText(stun::kUsername, cfg.local.ufrag + ":peer")
                     .AddU32(stun::kPriority, 100 + static_cast<uint32_t>(i))
                     .AddU64(stun::kIceControlling, 5)
                     .AddIntegrity(stun::KeyOf(cfg.local.pwd))
                     .AddFingerprint()
                     .Take();
    agent.HandleStun(1, from, *stun::Parse(bytes), now);
  }
  // 2000 steps of 10 ms make 20 s, time for checks to go to the kept pairs but still short of the
  // 30 s connect timeout.
  for (int i = 0; i < 2000; ++i) {
    now += 10ms;
    agent.Tick(now);
  }
  // The caps limit what is stored, not what is answered: even a request whose sender is not kept
  // gets its reply.
  EXPECT_EQ(answers, 1000);
  EXPECT_EQ(checked.size(), 8u);
}

TEST(IceAgent, CapsRemoteCandidates) {
  Wire w;
  w.Make(w.a, Addr("10.0.0.1", 1000), Cfg(false, 30s, 4));
  int taken = 0;
  for (int i = 0; i < 100; ++i)
    taken += w.a.agent->AddRemoteCandidate(Host(Addr("10.0.1.1", static_cast<uint16_t>(3000 + i))));
  // AddRemoteCandidate returns whether it took the candidate, so the sum counts those accepted,
  // and the cap of 4 lets no more in.
  EXPECT_EQ(taken, 4);
  Candidate named = Host(Addr("10.0.1.2", 5));
  named.address = "x.local";
  EXPECT_FALSE(w.a.agent->AddRemoteCandidate(named));
}

}  // namespace
}  // namespace vidaro::rtc
